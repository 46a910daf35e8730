// Reads each case (format, then the document) from stdin as the small test
// schema and prints one line per case: "ok" or the shown error text
// ("{path}: {message}", the message alone when the path names nothing).
use serde::Deserialize;
use std::collections::{BTreeMap, BTreeSet};
use std::io::Read;

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
#[allow(dead_code)]
enum Mode {
    #[serde(rename = "fast")]
    Fast,
    #[serde(rename = "exact")]
    Exact,
    #[serde(rename = "zero_to_255")]
    ZeroTo255,
}

fn default_scale() -> f32 {
    1.0
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
#[allow(dead_code)]
struct Binding {
    source: String,
    name: String,
    count: Option<u32>,
    #[serde(default = "default_scale")]
    scale: f32,
    #[serde(default)]
    note: Option<String>,
}

#[derive(Deserialize)]
#[allow(dead_code)]
struct Settings {
    temperature: Option<f64>,
    top_k: Option<usize>,
    greedy: Option<bool>,
    mode: Option<Mode>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
#[allow(dead_code)]
struct Limits {
    u8: Option<u8>,
    u32: Option<u32>,
    u64: Option<u64>,
    i32: Option<i32>,
    i64: Option<i64>,
    f32: Option<f32>,
    f64: Option<f64>,
    finite: Option<f64>,
    flag: Option<bool>,
    text: Option<String>,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
#[allow(dead_code)]
enum Source {
    #[serde(rename = "none")]
    None,
    #[serde(rename = "literal")]
    Literal(String),
    #[serde(rename = "range")]
    Range { lo: u32, hi: u32 },
    #[serde(rename = "mode")]
    Mode(Mode),
}

#[derive(Deserialize)]
#[serde(transparent)]
#[allow(dead_code)]
struct Deep(Vec<Deep>);

#[derive(Deserialize)]
#[serde(tag = "kind", deny_unknown_fields)]
#[allow(dead_code)]
enum Layout {
    #[serde(rename = "shared")]
    Shared,
    #[serde(rename = "request_aligned")]
    RequestAligned {
        axis: usize,
        #[serde(default)]
        pad: bool,
        #[serde(default)]
        names: Vec<String>,
        mode: Option<Mode>,
        binding: Option<Binding>,
        source: Option<Source>,
    },
    #[serde(rename = "append")]
    Append {},
}

#[derive(Deserialize)]
#[allow(dead_code)]
struct Dimensions {
    width: u32,
    height: u32,
}

#[derive(Deserialize)]
#[serde(untagged)]
#[allow(dead_code)]
enum Size {
    Single(u32),
    Dimensions(Dimensions),
}

#[derive(Deserialize)]
#[serde(untagged)]
#[allow(dead_code)]
enum ScalarValue {
    Bool(bool),
    Int(i64),
    Float(f64),
    Text(String),
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
#[allow(dead_code)]
struct Wrap {
    inner: Binding,
}

#[derive(Deserialize)]
#[serde(deny_unknown_fields)]
#[allow(dead_code)]
struct Root {
    name: String,
    settings: Option<Settings>,
    #[serde(default)]
    bindings: Vec<Binding>,
    layout: Option<Layout>,
    #[serde(default)]
    layouts: Vec<Layout>,
    size: Option<Size>,
    mode: Option<Mode>,
    #[serde(default)]
    labels: BTreeMap<String, String>,
    #[serde(default)]
    values: Vec<ScalarValue>,
    #[serde(default)]
    tags: BTreeSet<String>,
    limits: Option<Limits>,
    wrap: Option<Wrap>,
    deep: Option<Deep>,
    source: Option<Source>,
}

fn shown<E: std::fmt::Display>(e: serde_path_to_error::Error<E>) -> String {
    let path = e.path().to_string();
    let names = e.path().iter().any(|s| !matches!(s, serde_path_to_error::Segment::Unknown));
    let inner = e.into_inner().to_string();
    if names { format!("{}: {}", path, inner) } else { inner }
}

fn main() {
    // Cases are separated by a line holding only "\x1e"; each starts with
    // "json" or "yaml" on its own line.
    let mut input = String::new();
    std::io::stdin().read_to_string(&mut input).unwrap();
    for case in input.split("\n\x1e\n") {
        let (format, text) = case.split_once('\n').unwrap_or((case, ""));
        let result = if format == "json" {
            let mut de = serde_json::Deserializer::from_str(text);
            match serde_path_to_error::deserialize::<_, Root>(&mut de) {
                Ok(_) => de.end().map(|_| "ok".to_string()).unwrap_or_else(|e| e.to_string()),
                Err(e) => shown(e),
            }
        } else {
            match serde_path_to_error::deserialize::<_, Root>(serde_yaml::Deserializer::from_str(text)) {
                Ok(_) => "ok".to_string(),
                Err(e) => shown(e),
            }
        };
        println!("{}", result.replace('\n', "\\n"));
    }
}
