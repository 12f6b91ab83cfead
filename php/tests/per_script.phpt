--TEST--
A per-script rule applies to calls inside the included file it names, not to the includer
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
var_dump(strrev('main'));
var_dump(zelt_last_verdict());
var_dump(include __DIR__ . '/inc/per_script.inc');
$v = zelt_last_verdict();
var_dump($v['chain_id'], basename($v['script']));
?>
--EXPECTF--
string(4) "niam"
NULL
zelt: flagged strrev() in %sinc/per_script.inc:3: chain 5001, recognizer 4
string(3) "cba"
int(5001)
string(14) "per_script.inc"
