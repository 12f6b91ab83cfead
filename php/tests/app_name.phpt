--TEST--
zelt.app_name selects the application's rules whitelist (here: rule 10001 for every script)
--FILE--
<?php
require __DIR__ . '/child.inc';
$code = 'file_get_contents("/dev/null"); system("true"); $v = zelt_last_verdict();'
      . ' echo $v === null ? "none" : "chain {$v["chain_id"]}", "\n";';
foreach (['' => 'no application', 'shop' => 'shop', 'other' => 'an application without a whitelist'] as $app => $name) {
    echo "-- $name\n", zelt_child(['zelt.opts_dir' => __DIR__ . '/set', 'zelt.app_name' => $app], $code);
}
?>
--EXPECT--
-- no application
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
chain 10001
-- shop
none
-- an application without a whitelist
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
chain 10001
