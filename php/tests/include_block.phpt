--TEST--
include: checked as a call of "include" with the path; blocked, the file is not run and include gives false
--INI--
zelt.opts_dir={PWD}/set
zelt.action=block
--FILE--
<?php
var_dump(include __DIR__ . '/inc/good.inc');
var_dump(include __DIR__ . '/inc/evil.inc');
var_dump(zelt_status()['flow'], zelt_status()['blocked']);
?>
--EXPECTF--
good.inc ran
int(1)
zelt: blocked include() in %sinclude_block.php:3: chain 10006, recognizer 4

Warning: include(): include blocked by zelt (chain 10006) in %sinclude_block.php on line 3
bool(false)
string(2) "i|"
int(1)
