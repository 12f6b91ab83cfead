--TEST--
zelt.action=log (the default): a matching call is logged as flagged and still made
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
file_get_contents(__FILE__);
var_dump(system('echo the shell ran'));
$v = zelt_last_verdict();
var_dump($v['chain_id'], $v['action']);
$s = zelt_status();
var_dump($s['verdicts'], $s['blocked']);
?>
--EXPECTF--
zelt: flagged system() in %slog_action.php:3: chain 10001, recognizer 4
the shell ran
string(13) "the shell ran"
int(10001)
string(3) "log"
int(1)
int(0)
