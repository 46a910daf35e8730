#!/usr/bin/env python3
"""Generates documents for the differential check: the same mistakes placed
at different depths, in JSON and in YAML."""
import json

SEP = "\n\x1e\n"
cases = []


def j(text):
    cases.append("json\n" + text)


def y(text):
    cases.append("yaml\n" + text)


# Values placed under keys of each kind: (key path builder, value).
json_values = ['1', '-1', '1.5', '1e20', '0.1', '"x"', '"1"', 'true', 'null', '[]', '[1]', '{}', '{"a":1}',
               '256', '4294967296', '18446744073709551615', '-9223372036854775809', '"exact"', '"Exact"',
               '{"exact":null}', '{"exact":0}', '{"exact":null,"fast":null}']
yaml_values = ['1', '-1', '1.5', '1e20', '0.1', 'x', "'1'", 'true', '~', '', '[]', '[1]', '{}', '{a: 1}',
               '256', '4294967296', '18446744073709551615', '0x10', '012', '.inf', '.nan', 'exact', 'Exact',
               '!exact', '{exact: ~}', 'nULL', "'null'", '!!null x', '!!str 5', '!custom']

keys = ['name', 'settings', 'bindings', 'layout', 'layouts', 'size', 'mode', 'labels', 'values', 'tags', 'limits',
        'wrap']
limit_keys = ['u8', 'u32', 'u64', 'i32', 'i64', 'f32', 'f64', 'flag', 'text']
settings_keys = ['temperature', 'top_k', 'greedy', 'mode', 'unknown']

for k in keys:
    for v in json_values:
        j('{"name":"n","%s":%s}' % (k, v) if k != 'name' else '{"name":%s}' % v)
    for v in yaml_values:
        y('name: n\n%s: %s\n' % (k, v) if k != 'name' else 'name: %s\n' % v)
for k in limit_keys:
    for v in json_values:
        j('{"name":"n","limits":{"%s":%s}}' % (k, v))
    for v in yaml_values:
        y('name: n\nlimits:\n  %s: %s\n' % (k, v))
for k in settings_keys:
    for v in json_values[:14]:
        j('{"name":"n","settings":{"%s":%s}}' % (k, v))
    for v in yaml_values[:16]:
        y('name: n\nsettings: {%s: %s}\n' % (k, v))

# Records: map and positional forms, absent, repeated and unknown keys.
for b in ['[]', '["s"]', '["s","a"]', '["s","a",null]', '["s","a",1,2,"x"]', '["s","a",1,2,"x",6]',
          '["s","a",1,2,"x",]', '{}', '{"source":"s"}', '{"name":"a"}', '{"source":"s","name":"a","name":"b"}',
          '{"source":"s","Name":"a"}', '{"zz":1,"source":"s"}', '{"source":"s","name":"a","count":"3"}', '"b"']:
    j('{"name":"n","bindings":[%s]}' % b)
    j('{"name":"n","wrap":{"inner":%s}}' % b)
    j('{"name":"n","wrap":[%s]}' % b)
for b in ['[s, a]', '{}', '{source: s}', '{name: a}', '{source: s, name: a, name: b}', '{source: s, Name: a}',
          '{zz: 1, source: s}', '{source: s, name: a, count: "3"}', 'b', '', '~', '{source: ~, name: ~}',
          '{source: s, name: a, scale: ~}', '{source: s, name: a, 1: x}', '{source: s, name: a, [x]: y}']:
    y('name: n\nbindings:\n  - %s\n' % b)
    y('name: n\nwrap:\n  inner: %s\n' % b)

# Tagged values, directly and inside lists.
layouts_json = ['{"kind":"shared","x":1}', '["shared"]', '["shared",1]', '{"axis":1}', '[]',
                '{"kind":"shared","kind":"shared"}', '{"kind":"nope"}', '{"kind":1}', '{"kind":null}', '"shared"',
                '{"kind":"append"}', '{"kind":"append","x":1}', '{"kind":"request_aligned"}',
                '{"kind":"request_aligned","axis":-1}', '{"kind":"request_aligned","axis":"1"}',
                '{"kind":"request_aligned","axis":1,"pad":1e20}', '{"kind":"request_aligned","axis":1,"zz":1}',
                '{"kind":"request_aligned","axis":1,"axis":2}', '["request_aligned",1,true,[],null,null]',
                '["request_aligned",1]', '["request_aligned",1,true,[],null,null,7]',
                '{"kind":"request_aligned","axis":1,"binding":["s"]}',
                '{"kind":"request_aligned","axis":1,"binding":["s","a",1,2,"x",6]}',
                '{"kind":"request_aligned","axis":1,"mode":{"fast":null}}',
                '{"kind":"request_aligned","axis":1,"mode":{"fast":1}}',
                '{"kind":"request_aligned","axis":1,"mode":{"fast":null,"exact":null}}',
                '{"kind":"request_aligned","axis":1,"mode":1}', '{"kind":"request_aligned","axis":null}',
                '{"kind":"request_aligned","axis":1,"names":["a",2]}', '{"x":[1,2],"kind":"shared"}']
for l in layouts_json:
    j('{"name":"n","layout":%s}' % l)
    j('{"name":"n","layouts":[{"kind":"shared"},%s]}' % l)
layouts_yaml = ['{kind: shared, x: 1}', '[shared]', '[shared, 1]', '{axis: 1}', '[]', '{kind: shared, kind: shared}',
                '{kind: nope}', '{kind: 1}', '{kind: ~}', 'shared', '{kind: append}', '{kind: append, x: 1}',
                '{kind: request_aligned}', '{kind: request_aligned, axis: -1}', "{kind: request_aligned, axis: '1'}",
                '{kind: request_aligned, axis: 1, pad: 1e20}', '{kind: request_aligned, 0: 3}',
                '{kind: request_aligned, 9: 3}', '{kind: request_aligned, axis: 1, binding: [s, a, ~, 2]}',
                '{kind: request_aligned, axis: 1, binding: [s]}', '{kind: request_aligned, axis: 1, binding: {source: 1, name: a}}',
                '{kind: request_aligned, axis: 1, mode: {fast: ~}}', '{kind: request_aligned, axis: 1, mode: {fast: 1}}',
                '{kind: request_aligned, axis: 1, mode: 1}', '{kind: request_aligned, axis: ~}', '[request_aligned, 2]',
                '{kind: request_aligned, axis: 1, names: [a, 2]}']
for l in layouts_yaml:
    y('name: n\nlayout: %s\n' % l)
    y('name: n\nlayouts:\n  - kind: shared\n  - %s\n' % l)

# Untagged values.
for v in ['5', '-1', '4294967296', '1.5', '"5"', '[2,3]', '{"width":2,"height":3}', '{"width":2}',
          '{"width":2,"height":3,"depth":1}', 'null']:
    j('{"name":"n","size":%s}' % v)
for v in ['5', '-1', "'5'", '[2, 3]', '{width: 2, height: 3}', '{0: 2, 1: 3}', '{width: 2}', '~']:
    y('name: n\nsize: %s\n' % v)
for v in ['[true,-1,1.5,"x",18446744073709551615]', '[null]', '[[1]]', '[{}]']:
    j('{"name":"n","values":%s}' % v)
for v in ["[true, -1, 1.5, x, '7', 0x1f, .inf]", '[~]', '[[1]]']:
    y('name: n\nvalues: %s\n' % v)

# Syntax, nesting, documents and aliases.
for t in ['', ' ', '{', '{"name":"n"', '{"name":"n",}', '{"name":"n"} x', '{"name" "n"}', '{"name":"n" "x"}',
          '{"name":nul}', '{"name":"n","mode":nul}', '{"name":"n","mode":Null}', '{1:2}', '{"name":"a\\qb"}',
          '{"name":"n","settings":{"x":[1,2,}}', '{"name":"n","bindings":[1 2]}', '{"name":1,"mode":nul']:
    j(t)
for n in [125, 126]:
    j('{"name":"n","settings":{"x":%s%s}}' % ('[' * n, ']' * n))
for n in [126, 127]:
    y('name: n\nsettings: {x: %s%s}\n' % ('[' * n, ']' * n))
for t in ['', '---\n', 'name: n\n---\nname: m\n', 'name: n\nsettings: *a\n', 'name: [n\n',
          'name: n\nsettings: {x: [a\n', 'name: &x n\nwrap: {inner: {source: *x, name: *x}}\n',
          'name: n\nwrap: {inner: &b {source: s, name: a}}\nbindings: [*b, *b]\n', 'name: n\nsettings: &s {x: *s}\n',
          'name: n\n  bad indent: 1\n', '"name": n\n', 'name: n\nlabels: {b: 1, a: 2, b: 3}\n',
          'name: n\nlabels: {a: [1]}\n', 'name: n\ntags: [b, a, b]\n', 'name: n\nlabels:\n']:
    y(t)


# Layout variations: whitespace, several lines, block style, comments.
for l in layouts_json[:20]:
    j('{\n  "name": "n",\n  "layouts": [\n    {"kind": "shared"} ,\n    %s ,\n    {"kind": "shared"}\n  ]\n}' % l)
    j('{ "name" : "n" , "layout" : %s , "mode" : "fast" }' % l)
    j('{"name":"n","layouts":[%s\n]}' % l)
for l in layouts_yaml:
    y('# comment\nname: n   # trailing\nlayouts:\n- kind: shared\n- %s\n- kind: shared\n' % l)
    y('name: n\nwrap:\n  inner:\n    source: s\n    name: a\nlayout: %s\nmode: fast\n' % l)
for b in ['{source: s}', '{source: s, name: a, count: -1}', '{source: s, name: a, scale: x}', '[s, a]',
          '{source: s, name: a, zz: 1}']:
    y('name: n\nbindings:\n  -\n    %s\n' % b)
    y('name: n\nbindings:\n  - source: s\n    name: a\n  - %s\n' % b)
    y('name: n\nwrap:\n  inner:\n    %s\n' % b)
for b in ['{"source":"s"}', '{"source":"s","name":"a","count":-1}', '["s","a",1,2,"x",6]', '["s"]']:
    j('{\n"name": "n",\n"bindings": [\n  %s\n]\n}' % b)
    j('{"name":"n","bindings":[ %s , {"source":"s","name":"a"} ]}' % b)
# Anchors and aliases in keys, values and lists.
for t in ['name: n\nsettings: &s {top_k: 1}\nwrap: {inner: {source: s, name: a, note: *s}}\n',
          'name: n\nlabels: &l {a: b}\ntags: *l\n', 'name: n\nlabels: {&k a: b, *k : c}\n',
          'name: n\nlayout: &l {kind: shared}\nlayouts: [*l, *l, {kind: append, x: *l}]\n',
          'name: n\nvalues: &v [1, x]\nlayout: {kind: request_aligned, axis: 1, names: *v}\n',
          'name: n\nmode: &m fast\nsettings: {mode: *m}\nlayout: {kind: request_aligned, axis: 1, mode: *m}\n',
          '? name\n: n\n', '? [a]\n: n\n', 'name: n\nlimits: {u32: 1, u32: 2}\n', 'name: "n\\x"\n',
          'name: n\nlimits: {text: !!int 5}\n', 'name: n\nlimits: {u32: !!int x}\n', 'name: n\nlimits: {flag: !!bool yes}\n',
          'name: n\nlimits: {f64: !!float x}\n', 'name: n\nsettings: {temperature: +1.5, top_k: +3}\n',
          'name: n\nsettings: {temperature: -.inf}\n', 'name: n\nsettings: {temperature: .NaN}\n',
          'name: n\nsettings: {top_k: 0o17}\n', 'name: n\nsettings: {top_k: 0b101}\n', 'name: n\nsettings: {greedy: FALSE}\n',
          'name: n\nsettings: {greedy: off}\n', 'name: n\nsettings: {temperature: 1_000}\n', 'name: n\nsettings: {temperature: 1.}\n',
          'name: n\nsettings: {temperature: .5}\n', 'name: n\nsettings: {temperature: 1e5}\n', 'name: n\nsettings: {temperature: 1E+5}\n',
          'name: n\nvalues: [+1, -0, 0x1F, 1e400, .inf, -.nan, "1"]\n', 'name: n\nsize: 0x10\n', 'name: n\nsize: +7\n',
          'name: n\nlayout: {kind: request_aligned, axis: 0x3}\n', "name: n\nlayout: {'kind': shared}\n",
          'name: n\nlayout: {"kind": "shared"}\n', 'name: n\nlayout: {kind: !!str shared}\n', 'name: n\nlayout:\n  kind: shared\n  kind: append\n',
          'name: n\nlayouts:\n  - [request_aligned, 1, true]\n', 'name: |\n  multi\n  line\n', 'name: >\n  folded\n']:
    y(t)
for t in ['{"name":"n","labels":{"a":"1","a":2}}', '{"name":"n","tags":["a",1]}', '{"name":"n","values":[1,[2]]}',
          '{"name":"n","wrap":{"inner":{"source":"s","name":"a","scale":"1"}}}', '{"name":"\\ud83d\\ude00"}',
          '{"name":"n","limits":{"f32":3.4e39}}', '{"name":"n","limits":{"f32":1e-50}}', '{"name":"n","limits":{"i64":-9223372036854775808}}',
          '{"name":"n","limits":{"u64":-0}}', '{"name":"n","limits":{"u64":0.0}}', '{"name":"n","limits":{"i32":-0}}',
          '{"name":"n","limits":{"f64":-0}}', '{"name":"n","settings":{"top_k":1.0}}', '{"name":"n","layout":{"kind":"shared"} }',
          '{"name":"n"}\n\n', '\n\n{"name":"n","mode":"x"}', '{"name":"n","mode":"fast"}x', '{"name":"n","mode":"fast",}',
          '{"name":"n","layouts":[{"kind":"shared"},]}', '{"name":"n","layouts":[{"kind":"shared"}', '{"name":"n","layouts":[{"kind":"shared",',
          '{"name":"n","layouts":[{"kind":"sh', '{"name":"n","layouts":[{"kind":', '{"name":"n","layout":{"kind":"request_aligned","axis":1',
          '{"name":"n","bindings":[["s","a",1,2,"x"] ,]}', '{"name":"n","bindings":[["s","a",1,2,"x"] x]}', '{"name":"n","bindings":[["s","a",1,2,"x"]']:
    j(t)

for v in ['"none"', '{"none":null}', '{"literal":"x"}', '{"range":{"lo":1,"hi":2}}', '{"range":[1,2]}', '{"mode":"fast"}',
          '"literal"', '"range"', '{"literal":1}', '{"range":{"lo":1}}', '{"literal":"x","none":null}', '{"other":1}',
          '{"mode":{"fast":null}}', '{"range":[1,2,3]}', '{"none":1}', '[]', '1', 'null']:
    j('{"name":"n","source":%s}' % v)
    j('{"name":"n","layout":{"kind":"request_aligned","axis":1,"source":%s}}' % v)
for v in ['none', '!none', '!literal x', '!range {lo: 1, hi: 2}', '!range [1, 2]', '!mode fast', '!mode {a: 1}', 'literal',
          '!range {lo: 1}', '{literal: x}', '!other 1', '!literal [1]', "!mode 'fast'", '!mode']:
    y('name: n\nsource: %s\n' % v)
for v in ['none', '{range: [1, 2]}', '{literal: 1}', 'literal', '{none: ~}', '{none: 1}', '{a: 1, b: 2}', '1']:
    y('name: n\nlayout: {kind: request_aligned, axis: 1, source: %s}\n' % v)
for n in [126, 127]:
    j('{"name":"n","deep":%s%s}' % ('[' * n, ']' * n))
for n in [127, 128]:
    y('name: n\ndeep: %s%s\n' % ('[' * n, ']' * n))

print(SEP.join(cases), end="")
