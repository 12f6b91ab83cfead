--TEST--
zelt.action=block: a call whose flow matches is not made (a warning, false), logged as blocked
--INI--
zelt.opts_dir={PWD}/set
zelt.action=block
--FILE--
<?php
file_get_contents(__FILE__);
var_dump(system('echo the shell ran'));
var_dump(zelt_last_verdict());
$s = zelt_status();
var_dump($s['calls'], $s['verdicts'], $s['blocked']);
?>
--EXPECTF--
zelt: blocked system() in %sblock.php:3: chain 10001, recognizer 4

Warning: system(): call blocked by zelt (chain 10001) in %sblock.php on line 3
bool(false)
array(7) {
  ["function"]=>
  string(6) "system"
  ["chain_id"]=>
  int(10001)
  ["recognizer"]=>
  int(4)
  ["result"]=>
  int(1)
  ["action"]=>
  string(5) "block"
  ["script"]=>
  string(%d) "%sblock.php"
  ["flow"]=>
  string(4) "s|f|"
}
int(2)
int(1)
int(1)
