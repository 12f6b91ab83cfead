--TEST--
A set installed while the process runs is loaded at its next request; a web request's log line names its URI and client
--SKIPIF--
<?php
// Under run-tests.php -m the web server, started from a process under valgrind, places its
// mapped dumps differently and falls back to the arena dump (reported as a load fault).
if (getenv('USE_ZEND_ALLOC') === '0') die('skip not under valgrind (run-tests.php -m)');
?>
--FILE--
<?php
require __DIR__ . '/web_server.inc';
$base = __DIR__ . '/set_install.work';
mkdir("$base/www", 0700, true);
$install = fn(string $set) => exec(escapeshellarg(ZELT_RULES) . ' install ' . escapeshellarg($set) . ' --to ' . escapeshellarg("$base/set"), $out, $rc) !== false && $rc === 0;
file_put_contents("$base/www/status.php", '<?php $s = zelt_status(); echo $s["loaded"] ? $s["generation"] : "unprotected", " ", count($s["hooked"]), " ", $s["error"] ?? "", "\n";');
// A set taken apart behind the installer's back: the set file is replaced, the database gone.
$break = function () use ($base) {
    foreach (['.rules', '.rulesdump', '.rules.v2'] as $name) @unlink("$base/set/$name");
    file_put_contents("$base/set/.zelt-set.new", "serial 999\n");
    rename("$base/set/.zelt-set.new", "$base/set/.zelt-set");
};
file_put_contents("$base/www/flag.php", '<?php file_get_contents(__FILE__); system("true"); echo zelt_last_verdict()["chain_id"], "\n";');
var_dump($install(ZELT_COMPILED_LEGACY));
$server = zelt_server_start("$base/www", ['zelt.opts_dir' => "$base/set", 'display_errors' => '0', 'log_errors' => '1'],
                            "$base/server.log");
try {
    echo zelt_get($server[1], '/status.php');
    echo zelt_get($server[1], '/flag.php?x=1');
    var_dump($install(ZELT_COMPILED_COMBINED));
    echo zelt_get($server[1], '/status.php');
    echo zelt_get($server[1], '/status.php');
    $break();
    echo zelt_get($server[1], '/status.php');
    echo zelt_get($server[1], '/flag.php');
    var_dump($install(ZELT_COMPILED_LEGACY));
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
unprotected 0 no database: neither .rules.v2 nor .rules exists

bool(true)
legacy 7 
zelt: flagged system() in %s/www/flag.php:1: chain 10001, recognizer 4, uri /flag.php?x=1, client 127.0.0.1
zelt: no rule set loaded from %s/set: no database: neither .rules.v2 nor .rules exists; scripts run unprotected in Unknown on line 0
