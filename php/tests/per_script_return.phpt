--TEST--
Back in the includer after a call in a file with per-script rules, calls are checked as the includer's again
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
for ($round = 0; $round < 2; ++$round) {
  var_dump(strrev('main'));
  var_dump(include __DIR__ . '/inc/per_script.inc');
  var_dump(strrev('back'));
}
$v = zelt_last_verdict();
var_dump($v['chain_id'], basename($v['script']), zelt_status()['verdicts']);
?>
--EXPECTF--
string(4) "niam"
zelt: flagged strrev() in %sinc/per_script.inc:3: chain 5001, recognizer 4
string(3) "cba"
string(4) "kcab"
string(4) "niam"
zelt: flagged strrev() in %sinc/per_script.inc:3: chain 5001, recognizer 4
string(3) "cba"
string(4) "kcab"
int(5001)
string(14) "per_script.inc"
int(2)
