--TEST--
phpinfo(): the zelt section shows the set directory, generation, rule count, hooked and missing functions and the ini entries
--INI--
zelt.opts_dir={PWD}/set
--FILE--
<?php
require __DIR__ . '/config.inc';
ob_start();
phpinfo(INFO_MODULES);
$info = ob_get_clean();
$start = strpos($info, "\nzelt\n");
$section = substr($info, $start, strpos($info, "\n\n", strpos($info, 'zelt.syslog_facility')) - $start);
$section = str_replace([__DIR__, ZELT_GENERATION], ['DIR', 'GENERATION'], $section);
echo preg_replace('/^(Rules|Function rules) => \d+$/m', 'RULES => N', $section), "\n";
?>
--EXPECT--
zelt

zelt protection => active
Version => 1.0.0
Rule set directory => DIR/set
Generation => GENERATION
RULES => N
Hooked functions => eval, exec, file_get_contents, include, str_rot13, strrev, system
Missing functions => strlen
Load error => (none)

Directive => Local Value => Master Value
zelt.action => log => log
zelt.app_name => no value => no value
zelt.group_key => 0 => 0
zelt.include_hook => compile => compile
zelt.log => php => php
zelt.log_mode => Off => Off
zelt.marks_dir => no value => no value
zelt.min_level => 0 => 0
zelt.opts_dir => DIR/set => DIR/set
zelt.repeat_gap => 1 => 1
zelt.syslog_facility => user => user
