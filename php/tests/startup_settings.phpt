--TEST--
Settings a person can mistype: each wrong value warns at start-up and says what is used instead
--FILE--
<?php
require __DIR__ . '/child.inc';
$code = '$s = zelt_status(); echo $s["loaded"] ? "loaded" : "unprotected: {$s["error"]}", "\n";'
      . ' file_get_contents("/dev/null"); var_dump(system("echo ran"));';
$cases = [
    'action' => ['zelt.action' => 'blok'],
    'include hook' => ['zelt.include_hook' => 'opcodes'],
    'log' => ['zelt.log' => 'sys'],
    'syslog facility' => ['zelt.syslog_facility' => 'local9'],
    'relative set directory' => ['zelt.opts_dir' => 'set'],
    'relative marks directory' => ['zelt.marks_dir' => 'marks'],
];
foreach ($cases as $name => $ini) {
    echo "-- $name\n", zelt_child($ini + ['zelt.opts_dir' => __DIR__ . '/set'], $code);
}
?>
--EXPECTF--
-- action
Warning: zelt: zelt.action is "blok"; it takes log or block; log is used in Unknown on line 0
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
loaded
ran
string(3) "ran"
-- include hook
Warning: zelt: zelt.include_hook is "opcodes"; it takes compile or opcode; compile is used in Unknown on line 0
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
loaded
ran
string(3) "ran"
-- log
Warning: zelt: zelt.log is "sys"; it takes php or syslog; php is used in Unknown on line 0
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
loaded
ran
string(3) "ran"
-- syslog facility
Warning: zelt: zelt.syslog_facility is "local9"; it takes user, daemon, auth, authpriv or local0 to local7; user is used in Unknown on line 0
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
loaded
ran
string(3) "ran"
-- relative set directory
Warning: zelt: no rule set loaded from set: zelt.opts_dir is not an absolute path; scripts run unprotected in Unknown on line 0
unprotected: zelt.opts_dir is not an absolute path
ran
string(3) "ran"
-- relative marks directory
Warning: zelt: zelt.marks_dir "marks" is not an absolute path; no danger marks are tested in Unknown on line 0
zelt: flagged system() in Command line code:1: chain 10001, recognizer 4
loaded
ran
string(3) "ran"
