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

print(SEP.join(cases), end="")
