--TEST--
A flow no rule matches: calls are checked and made, no verdict
--INI--
zelt.opts_dir={PWD}/set
zelt.action=block
--FILE--
<?php
var_dump(system('echo one'));
var_dump(strrev('abc'));
var_dump(zelt_last_verdict());
$s = zelt_status();
var_dump($s['calls'], $s['verdicts'], $s['flow']);
?>
--EXPECT--
one
string(3) "one"
string(3) "cba"
NULL
int(2)
int(0)
string(4) "r|s|"
