#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.
# The seeds are small valid inputs and a few near misses; the fuzzer finds
# the rest. For the stream targets the first byte of a seed chooses how the
# input is handed out (odd: in small pieces, even: all at once).
# Inputs that once crashed a target are kept beside them as crash-*; this
# script leaves those alone.
set -euo pipefail
cd "$(dirname "$0")/corpus"

seed() {  # seed <target> <name> <printf format> [args...]
  local target=$1 name=$2
  shift 2
  mkdir -p "$target"
  # shellcheck disable=SC2059
  printf -- "$@" >"$target/$name"
}

# The configuration file.
seed ini_config_fuzzer minimal '[kestrum]\nstage = local\ncustomer-code = AB1234\n\n[database]\ndriver = sqlite3\nfile = out.db\n'
seed ini_config_fuzzer full '\xef\xbb\xbf; comment\nbase = /data\n[kestrum]\nstage=production\ncustomer-code=AB1234_7\nstart=now/y-1y\nend = 2024-05-01\ninclude = "orders, lines"\nexclude = x # cut\nreport-file = %%(base)s/report.txt\ntimezone = Europe/Amsterdam\nproxy = http://user:secret@proxy.example:3128\nadvisory-stop-level = WARN\npagesize = 500\n[database]\ndriver = mssql\nserver = db.example\nport = 1433\nuser = sa\npassword = """p#;w\nd"""\n[queue]\ndownload-workers = 2\ndatabase-workers = 8\ndatabase-batch-rows = 1000\ndownload-threshold = 64 MB\nsegment-max = 1G\n[certificate]\nconnector = my_connector\nid = host_01\n[resource.orders]\nstart = 2024-01-01T10:00:00+02:00\nend =\npagesize = 100\nkeep-existing-records = true\n'
seed ini_config_fuzzer continued '[database]\r\ndriver: mysql\r\nhost = a\\\r\n  b\r\nname = `multi\nline`\r\n'
seed ini_config_fuzzer bad-section '[kestrum\nstage = local\n[resource.]\nstart = x\n[resource]\nend = y\n'

# Date settings.
for d in today yesterday 2024-05-01 2024-05-01T10:00:00+02:00 2024-05-01T10:00:00.123456789Z \
         now-1d 'now/y-1y' '2024-02-29||+1y' '2024-05||/M+1b' '1714557600000||-2w/w' \
         '2024-05-01T10:30:15.123+02:00||+3h/d' 'now+fQ/fy' 'now-100000y' 2024-13-40; do
  seed dates_fuzzer "$(printf '%s' "$d" | tr -c 'A-Za-z0-9.-' '_')" '%s' "$d"
done

# The command line, one argument per NUL-separated piece.
seed command_line_fuzzer plain '--config=site.cfg'
seed command_line_fuzzer sets '--set\0kestrum.stage=local\0-set=resource.orders.start=2024-01-01\0--list-versions=false'
seed command_line_fuzzer help '-h'
seed command_line_fuzzer positional '--list-versions\0--\0extra\0-'
seed command_line_fuzzer bad '--set=nokey\0--config'

# JSON values, several per input.
seed json_tokenizer_fuzzer records '\x01{"a":1,"b":[true,false,null],"c":{"d":"e\\u00e9\\n"}}\n{"x":-1.5e+10}\n'
seed json_tokenizer_fuzzer scalars '\x00"text" 12 -0.5 true false null [] {}'
seed json_tokenizer_fuzzer nested '\x01[[[[[{"a":[[[{}]]]}]]]]]'
seed json_tokenizer_fuzzer surrogates '\x03["\\ud83d\\ude00","\\udc00","\xff\xfe",  "\xe2\x82\xac"]'
seed json_tokenizer_fuzzer broken '\x01{"a":1,,}'
# Deeper than the depth limit, and deeper than the brackets Skip matches.
deep=$(printf '%5000s' '' | tr ' ' '[')$(printf '%5000s' '' | tr ' ' ']')
seed json_tokenizer_fuzzer deep '\x00%s' "$deep"
seed json_tokenizer_fuzzer deep-mismatch '\x02%s}' "${deep:0:9999}"

# Record pages for the resource of the target.
seed record_parser_fuzzer page '\x01{"id":1,"count":9007199254740993,"name":"a","note":"long text","ok":true,"price":1.25,"at":"2024-05-01T10:00:00Z","time":"10:30:00","extra":{"k":[1,"x",null]}}\n{"id":2,"name":null}\n'
seed record_parser_fuzzer zone '\x03{"at":"2024-03-31T02:30:00","time":"23:59:59.999"}\n{"at":"2024-10-27T02:30:00"}\n'
seed record_parser_fuzzer wrong-types '\x00{"id":"x","ok":"yes","price":"NaN","count":1e400,"at":12}\nnull\n{"id":99999999999}\n'
seed record_parser_fuzzer not-object '\x01[1,2]\n'

# Stream bodies with their termination record.
end='{"$type":"metadata","complete":true}'
seed termination_record_fuzzer end "\\x01{\"a\":1}\n{\"a\":2}\n$end\n"
seed termination_record_fuzzer cursor '\x00{"a":1}\n{"$type":"metadata","complete":true,"nextCursor":"c/1="}\n'
seed termination_record_fuzzer blank-lines "\\x03\n{\"a\":1}\r\n \n$end\n\n  \n"
seed termination_record_fuzzer incomplete '\x01{"a":1}\n{"$type":"metadata","complete":false}\n'
seed termination_record_fuzzer missing '\x01{"a":1}\n'
# A line longer than the reader's buffer.
seed termination_record_fuzzer long-line "\\x01{\"a\":\"%s\"}\n$end" "$(printf '%5000s' '' | tr ' ' x)"

# Compressed bodies: one member, two members, an empty one, a cut one.
mkdir -p gzip_fuzzer zstd_fuzzer
page="{\"a\":1}\n{\"a\":2}\n$end\n"
for enc in gzip zstd; do
  out=${enc}_fuzzer
  { printf '\x01'; printf "$page" | $enc -c; } >"$out/one"
  { printf '\x00'; printf "$page" | $enc -c; printf 'x' | $enc -c; } >"$out/two"
  { printf '\x01'; printf '' | $enc -c; } >"$out/empty"
  { printf '\x03'; printf "$page$page" | $enc -c | head -c 20; } >"$out/cut"
done

# Answers of the certificate service. The certificate is a small EC one
# (only its shape matters), made when its seed is missing.
seed cert_answer_fuzzer awaiting '{"response_code":"CERT_AWAITING","message":"wacht op goedkeuring","ack_token":"t-1"}'
seed cert_answer_fuzzer bad-csr '{"RESPONSE_CODE":"BAD_CSR","Message":null,"extra":[1,{"a":true}]}'
seed cert_answer_fuzzer wrong-type '{"response_code":5}'
seed cert_answer_fuzzer not-object '["CERT_INCLUDED"]'
if [ ! -e cert_answer_fuzzer/included ]; then
  pem=$(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
          -subj /CN=fuzz-01 -days 1 2>/dev/null | awk '{printf "%s\\n", $0}')
  seed cert_answer_fuzzer included '{"response_code":"CERT_INCLUDED","message":"ok","certificate":"%s"}' "$pem"
fi
