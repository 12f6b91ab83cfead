--TEST--
zelt_status(): the loaded set, its hooked and missing functions, and exactly the documented keys
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
require __DIR__ . '/config.inc';
$s = zelt_status();
echo implode(',', array_keys($s)), "\n";
var_dump($s['loaded'], $s['generation'] === ZELT_GENERATION, $s['error']);
var_dump(rtrim($s['opts_dir'], '/') === __DIR__ . '/set');
ksort($s['hooked']);
ksort($s['missing']);
var_dump($s['hooked'], $s['missing']);
var_dump($s['calls'], $s['verdicts'], $s['blocked'], $s['flow']);
var_dump(zelt_last_verdict());
strrev('x');
$s = zelt_status();
var_dump($s['calls'], $s['flow']);
?>
--EXPECT--
loaded,generation,opts_dir,error,hooked,missing,calls,verdicts,blocked,flow
bool(true)
bool(true)
NULL
bool(true)
array(7) {
  ["eval"]=>
  string(1) "e"
  ["exec"]=>
  string(1) "x"
  ["file_get_contents"]=>
  string(1) "f"
  ["include"]=>
  string(1) "i"
  ["str_rot13"]=>
  string(1) "t"
  ["strrev"]=>
  string(1) "r"
  ["system"]=>
  string(1) "s"
}
array(1) {
  ["strlen"]=>
  string(1) "l"
}
int(0)
int(0)
int(0)
string(0) ""
NULL
int(1)
string(2) "r|"
