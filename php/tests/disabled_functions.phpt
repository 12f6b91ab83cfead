--TEST--
disable_functions: a function PHP removed after module start is listed as missing, never hooked
--INI--
zelt.opts_dir={PWD}/set
disable_functions=exec,system
--FILE--
<?php
$s = zelt_status();
var_dump(isset($s['missing']['exec']), isset($s['missing']['system']), isset($s['hooked']['strrev']));
var_dump(function_exists('exec'), strrev('ok'));
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(false)
string(2) "ko"
