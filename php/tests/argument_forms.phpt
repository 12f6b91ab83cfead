--TEST--
Arguments that are not strings reach the checks in their string form; an object's __toString that throws stops the call
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
class Command { function __toString(): string { return 'curl http://192.0.2.1/x >/dev/null 2>&1 || true'; } }
class Broken { function __toString(): string { throw new RuntimeException('no text'); } }
exec(new Command);
var_dump(zelt_last_verdict()['chain_id']);
var_dump(strrev(12345));
try {
    exec(new Broken);
} catch (RuntimeException $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
var_dump(zelt_status()['calls']);
?>
--EXPECTF--
zelt: flagged exec() in %sargument_forms.php:4: chain 10003, recognizer 4
int(10003)
string(5) "54321"
RuntimeException: no text
int(2)
