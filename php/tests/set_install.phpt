--TEST--
A set installed while the process runs is loaded at its next request; a web request's log line names its URI and client
--SKIPIF--
<?php
require __DIR__ . '/config.inc';
$probe = sys_get_temp_dir() . '/zelt-set-probe-' . getmypid();
exec(escapeshellarg(ZELT_RULES) . ' install ' . escapeshellarg(ZELT_COMPILED_LEGACY) . ' --to ' . escapeshellarg($probe) . ' 2>&1');
$written = file_exists("$probe/.zelt-set");
exec('rm -rf ' . escapeshellarg($probe));
if (!$written) die('skip zelt_rules install writes no .zelt-set file');
?>
--FILE--
<?php
require __DIR__ . '/web_server.inc';
$base = __DIR__ . '/set_install.work';
mkdir("$base/www", 0700, true);
$install = fn(string $set) => exec(escapeshellarg(ZELT_RULES) . ' install ' . escapeshellarg($set) . ' --to ' . escapeshellarg("$base/set"), $out, $rc) !== false && $rc === 0;
file_put_contents("$base/www/status.php", '<?php $s = zelt_status(); echo $s["generation"], " ", count($s["hooked"]), "\n";');
file_put_contents("$base/www/flag.php", '<?php file_get_contents(__FILE__); system("true"); echo zelt_last_verdict()["chain_id"], "\n";');
var_dump($install(ZELT_COMPILED_LEGACY));
$server = zelt_server_start("$base/www", ['zelt.opts_dir' => "$base/set"], "$base/server.log");
try {
    echo zelt_get($server[1], '/status.php');
    echo zelt_get($server[1], '/flag.php?x=1');
    var_dump($install(ZELT_COMPILED_COMBINED));
    echo zelt_get($server[1], '/status.php');
    echo zelt_get($server[1], '/status.php');
} finally {
    zelt_server_stop($server);
}
foreach (file("$base/server.log") as $line) {
    if (str_contains($line, 'zelt:')) echo substr($line, strpos($line, 'zelt:'));
}
?>
--CLEAN--
<?php
require __DIR__ . '/web_server.inc';
zelt_remove_tree(__DIR__ . '/set_install.work');
?>
--EXPECTF--
bool(true)
legacy 7
10001
bool(true)
combined 7
combined 7
zelt: flagged system() in %s/www/flag.php:1: chain 10001, recognizer 4, uri /flag.php?x=1, client 127.0.0.1
