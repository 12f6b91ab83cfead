--TEST--
Parameter conditions: a rule on a call's parameter, and a parameter pattern that upper-cases the call code
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
// exec: flagged only with a download command in parameter 0.
exec('echo plain');
var_dump(zelt_last_verdict());
exec('curl http://192.0.2.1/x >/dev/null 2>&1 || true');
var_dump(zelt_last_verdict()['chain_id']);
// file_get_contents of a system file: the code is upper-cased in the flow.
// (strrev between the two reads: a code equal to the newest is not added again.)
file_get_contents(__FILE__);
strrev('x');
var_dump(zelt_status()['flow']);
file_get_contents('/etc/hostname');
$v = zelt_last_verdict();
var_dump($v['chain_id'], $v['flow']);
?>
--EXPECTF--
NULL
zelt: flagged exec() in %sparams.php:5: chain 10003, recognizer 4
int(10003)
string(6) "r|f|x|"
zelt: flagged file_get_contents() in %sparams.php:12: chain 10002, recognizer 4
int(10002)
string(8) "F|r|f|x|"
