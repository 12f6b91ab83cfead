--TEST--
A set that cannot be loaded as a whole: one start-up warning naming the directory and the error; PHP still runs
--FILE--
<?php
require __DIR__ . '/child.inc';
$status = 'echo "script ran\n"; $s = zelt_status();'
        . ' var_dump($s["loaded"], $s["generation"], $s["error"], count($s["hooked"]));';
foreach (['missing', 'damaged_rules', 'damaged_v2_header', 'damaged_v2_scanner'] as $case) {
    echo "-- $case\n";
    echo str_replace(__DIR__, 'DIR', zelt_child(['zelt.opts_dir' => __DIR__ . "/broken/$case"], $status));
}
?>
--EXPECTF--
-- missing
Warning: zelt: no rule set loaded from DIR/broken/missing: no database: neither .rules.v2 nor .rules exists; scripts run unprotected in Unknown on line 0
script ran
bool(false)
NULL
string(%d) "no database: neither .rules.v2 nor .rules exists"
int(0)
-- damaged_rules
Warning: zelt: no rule set loaded from DIR/broken/damaged_rules: legacy .rules refused (%s); scripts run unprotected in Unknown on line 0
script ran
bool(false)
NULL
string(%d) "legacy .rules refused (%s)"
int(0)
-- damaged_v2_header
Warning: zelt: rule set of DIR/broken/damaged_v2_header loaded with a fault: combined database .rules.v2 refused (%s); legacy .rules%s loaded in Unknown on line 0
script ran
bool(true)
string(6) "legacy"
string(%d) "combined database .rules.v2 refused (%s); legacy .rules%s loaded"
int(%d)
-- damaged_v2_scanner
Warning: zelt: rule set of DIR/broken/damaged_v2_scanner loaded with a fault: combined database .rules.v2 loaded without scanners (%s), so no scan can match in Unknown on line 0
script ran
bool(true)
string(8) "combined"
string(%d) "combined database .rules.v2 loaded without scanners (%s), so no scan can match"
int(%d)
