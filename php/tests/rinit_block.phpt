--TEST--
A request-initialisation rule on the main script: with zelt.action=block the script is not run
--INI--
zelt.opts_dir={PWD}/set
zelt.action=block
--FILE--
<?php
echo "the script ran\n";
?>
--EXPECTF--
zelt: blocked request() in %srinit_block.php:0: chain 10005, recognizer 4

Warning: zelt: request to %srinit_block.php blocked (chain 10005); the script is not run in Unknown on line 0
