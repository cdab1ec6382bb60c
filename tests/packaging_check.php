<?php
// Checks the package description PHP's extension installer reads from
// composer.json (its "php-ext" block) against the installer's documented
// format and against the build files. Prints one line per problem and exits
// with status 1 when there is any.
$top = $argv[1];
$problems = [];
$doc = json_decode(file_get_contents("$top/composer.json"), true);
if (!is_array($doc)) {
    fwrite(STDERR, "composer.json does not parse\n");
    exit(1);
}
if (($doc['type'] ?? null) !== 'php-ext') $problems[] = 'type must be "php-ext"';
if (!preg_match('~^[a-z0-9]([_.-]?[a-z0-9]+)*/[a-z0-9](([_.]|-{1,2})?[a-z0-9]+)*$~', $doc['name'] ?? '')) {
    $problems[] = 'name must be vendor/package in lower case';
}
$ext = $doc['php-ext'] ?? null;
if (!is_array($ext)) {
    $problems[] = 'no "php-ext" object';
    $ext = [];
}
$types = [
    'extension-name' => 'string', 'priority' => 'integer', 'support-zts' => 'boolean',
    'support-nts' => 'boolean', 'build-path' => 'string', 'download-url-method' => 'string|array',
    'os-families' => 'array', 'os-families-exclude' => 'array', 'configure-options' => 'array',
];
foreach ($ext as $key => $value) {
    if (!isset($types[$key])) {
        $problems[] = "php-ext: unknown key \"$key\"";
    } elseif (!in_array(gettype($value), explode('|', $types[$key]), true)) {
        $problems[] = "php-ext.$key must be " . $types[$key] . ', not ' . gettype($value);
    }
}
$name = $ext['extension-name'] ?? '';
if (!preg_match('/^[A-Za-z][A-Za-z0-9_]+$/', $name)) $problems[] = "php-ext.extension-name \"$name\" is not an extension name";
$config = file_get_contents("$top/config.m4");
if (!preg_match('/PHP_ARG_ENABLE\(\[(\w+)\]/', $config, $m) || $m[1] !== $name) {
    $problems[] = "php-ext.extension-name \"$name\" differs from the name config.m4 enables";
}
if (isset($ext['priority']) && ($ext['priority'] < 0 || $ext['priority'] > 99)) $problems[] = 'php-ext.priority must be 0..99';
$families = ['windows', 'bsd', 'darwin', 'solaris', 'linux', 'unknown'];
foreach (['os-families', 'os-families-exclude'] as $key) {
    foreach ($ext[$key] ?? [] as $family) {
        if (!in_array($family, $families, true)) $problems[] = "php-ext.$key: unknown family \"$family\"";
    }
}
if (isset($ext['os-families'], $ext['os-families-exclude'])) $problems[] = 'php-ext: os-families and os-families-exclude exclude each other';
foreach ($ext['configure-options'] ?? [] as $i => $option) {
    if (!is_array($option) || !is_string($option['name'] ?? null)) {
        $problems[] = "php-ext.configure-options[$i] needs a \"name\"";
        continue;
    }
    if (!preg_match('/^(enable|disable|with|without)-/', $option['name'])) $problems[] = "php-ext.configure-options[$i]: \"{$option['name']}\" is no configure flag";
    if (!str_contains($config, '--' . $option['name'])) $problems[] = "php-ext.configure-options[$i]: config.m4 has no --{$option['name']}";
}
// The module is built for the non-thread-safe engine only.
if (($ext['support-zts'] ?? true) !== false) $problems[] = 'php-ext.support-zts must be false';
foreach ($problems as $p) echo $p, "\n";
exit($problems ? 1 : 0);
