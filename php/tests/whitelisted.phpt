--TEST--
A script the rules whitelist names for a rule is not reported for it
--INI--
zelt.opts_dir={PWD}/set
zelt.action=block
--FILE--
<?php
file_get_contents(__FILE__);
var_dump(system('echo whitelisted'));
var_dump(zelt_last_verdict());
?>
--EXPECT--
whitelisted
string(11) "whitelisted"
NULL
