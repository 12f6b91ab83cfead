--TEST--
zelt.include_hook=opcode under opcache: an include served from opcache's cache is still checked
--EXTENSIONS--
opcache
--INI--
zelt.opts_dir={PWD}/set
zelt.include_hook=opcode
opcache.enable=1
opcache.enable_cli=1
opcache.jit=disable
--FILE--
<?php
var_dump(opcache_get_status(false)['opcache_enabled']);
for ($i = 0; $i < 2; ++$i) include __DIR__ . '/inc/evil.inc';
var_dump(opcache_is_script_cached(__DIR__ . '/inc/evil.inc'));
$s = zelt_status();
var_dump($s['calls'], $s['verdicts']);
?>
--EXPECTF--
bool(true)
zelt: flagged include() in %sinclude_opcache_opcode.php:3: chain 10006, recognizer 4
evil.inc ran
zelt: flagged include() in %sinclude_opcache_opcode.php:3: chain 10006, recognizer 4
evil.inc ran
bool(true)
int(2)
int(2)
