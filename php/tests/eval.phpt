--TEST--
eval: checked as a call of "eval" with the code as its parameter; blocked, eval returns false
--INI--
zelt.opts_dir={PWD}/set
zelt.action=block
--FILE--
<?php
var_dump(eval('echo "eval ran\n"; return 1;'));
var_dump(zelt_last_verdict()['function'], zelt_status()['flow']);
?>
--EXPECTF--
zelt: blocked eval() in %seval.php:2: chain 10004, recognizer 4

Warning: eval(): eval blocked by zelt (chain 10004) in %seval.php on line 2
bool(false)
string(4) "eval"
string(2) "e|"
