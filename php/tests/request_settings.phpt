--TEST--
Per-directory settings: zelt.group_key enters a keyed group, zelt.log_mode reports unmatched calls, zelt.min_level skips lower rules; none of them can be set with ini_set
--FILE--
<?php
require __DIR__ . '/child.inc';
$code = 'str_rot13("a"); $v = zelt_last_verdict();'
      . ' echo $v === null ? "none" : "chain {$v["chain_id"]} recognizer {$v["recognizer"]}", "\n";';
$cases = [
    'no key' => [],
    'key 77' => ['zelt.group_key' => '77'],
    'key 78' => ['zelt.group_key' => '78'],
    'log mode' => ['zelt.log_mode' => '1'],
    'key 77, min level 1' => ['zelt.group_key' => '77', 'zelt.min_level' => '1'],
];
foreach ($cases as $name => $ini) {
    echo "-- $name\n", zelt_child($ini + ['zelt.opts_dir' => __DIR__ . '/set'], $code);
}
foreach (['zelt.group_key', 'zelt.log_mode', 'zelt.min_level', 'zelt.action', 'zelt.opts_dir'] as $name) {
    var_dump(ini_set($name, '1'));
}
?>
--EXPECTF--
-- no key
none
-- key 77
zelt: flagged str_rot13() in Command line code:1: chain 10007, recognizer 4
chain 10007 recognizer 4
-- key 78
none
-- log mode
zelt: flagged str_rot13() in Command line code:1: chain 0, recognizer 2
chain 0 recognizer 2
-- key 77, min level 1
none
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
