#!/usr/bin/env bash
# Checks that the libraries of src/ form one-way layers:
#   platform < strtext, useragent < twc < kestrum/config < kestrum/db, kestrum/cert
#     < kestrum/run < kestrum/startup
# platform is the base library (src/platform) with its own libraries beside
# it (http, sql, json, term), which use the base and leave each other alone;
# every library above platform may use all of them. Side by side (strtext
# and useragent, db and cert) means leaving each other alone, and
# kestrum/config uses nothing but platform. src/testing is test support: it
# uses platform, no product code includes it, and test code anywhere may.
#
# A library's code includes only from itself and the libraries below it; its
# test code may include testing as well. Test code is what the build makes
# into tests, never a name: kestrum_module builds a library folder's
# *_test.cpp into its test program and every other .cpp into the product,
# and a file that others include (a header, an .inc) is built wherever the
# files that include it are. So a file of src outside src/testing is test
# code when it is a library's *_test.cpp, or when test code includes it,
# directly or through other files, and no other .cpp does; every other file
# is product code, one that nothing includes as well (nothing builds it, so
# nothing excuses it). src/testing, tests/, testserver/, bench/ and fuzz/
# are test code whole. attestation.cpp is product code, and so is a
# *_test_support.h that a product file includes. The files that platform's
# CMake file compiles for checks of its own, in testdata/ and sanitizer/,
# are read as product code: that is stricter, and they need nothing that
# only tests may do. A library's files are those of its folder and of its
# subfolders that are no library of their own, in every form of C++ source
# and header.
#
# An include is read in every form the compiler reads (angle brackets or
# quotes, blanks around "#", a name relative to the including file) and
# placed by the file it finds; an angle include that finds no file of the
# project is a system header, and one whose name only a macro gives is a
# breach.
# Each library's CMake dependencies name exactly the libraries its code
# includes (DEPS), and the test dependencies (TEST_DEPS) name only libraries
# that its tests include; together they name all of those. The pipeline's
# private header (run/pipeline_internal.h) is included only by the
# pipeline's own files and the tests of run; the run driver and everything
# above use pipeline.h.
#
# The calls into the operating system (the POSIX and C library functions in
# raw_calls below) are platform's alone: the product code of every other
# library reaches them through a platform function. A call counts as raw
# when it is written ::name(, std::name( for the C library's own names among
# them (std_calls), or as a plain name( that is no member (not after ".",
# "->" or "Class::") and not a function of the file's own: one the file
# declares or defines under that name, or a lambda it keeps under that
# name. A member of a class there (open() declared in its body, or defined
# as Class::open) is the file's own only within that class: its body and
# its functions defined outside it. Only a real declaration makes a
# function the file's own: a type, then the name, where a declaration can
# start; an expression such as "ok && close(fd)" does not. Comments and
# literals are left out. A name of the list written with "::" (::close, or
# std::fopen for those of std_calls) counts wherever it stands, called or
# not: &::close or ::close passed on reaches the system all the same. Test
# code (as above) may make raw calls: it sets up and inspects files, sockets
# and processes as the product never does, and is not scanned.
#
# Prints every breach and fails when there is one. A step that cannot do its
# work (a file it cannot read, a scanner that dies) is a breach as well, so
# that an incomplete scan never passes.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."

platform_all="platform platform/http platform/sql platform/json platform/term"
below_twc="$platform_all strtext useragent"
declare -A below=(
  [platform]=""
  [platform/http]="platform"
  [platform/sql]="platform"
  [platform/json]="platform"
  [platform/term]="platform"
  [strtext]="$platform_all"
  [useragent]="$platform_all"
  [twc]="$below_twc"
  [testing]="$platform_all"
  [kestrum/config]="$platform_all"
  [kestrum/db]="$below_twc twc kestrum/config"
  [kestrum/cert]="$below_twc twc kestrum/config"
  [kestrum/run]="$below_twc twc kestrum/config kestrum/db"
  [kestrum/startup]="$below_twc twc kestrum/config kestrum/db kestrum/cert kestrum/run"
)

status=0
breach() {
  echo "layers: $*" >&2
  status=1
}

contains() {  # contains "list" word
  local w
  for w in $1; do [ "$w" = "$2" ] && return 0; done
  return 1
}

target_of() { echo "${1//\//_}"; }  # kestrum/config -> kestrum_config

# grep for a pipeline whose failure must show: no matching line is no
# failure, a file that cannot be read is.
matching() {
  grep "$@" || [ $? = 1 ]
}

# The library an include names: the folder of the included file
# ("platform/http/http.h" -> platform/http, "platform/io.h" -> platform).
library_of() {
  local dir=${1%/*}
  [ "$dir" = "$1" ] && dir=""
  echo "$dir"
}

# The CMake targets of the project's libraries, each with a space on both
# sides for the match in declared.
project_targets=" "
for lib in "${!below[@]}"; do project_targets="$project_targets$(target_of "$lib") "; done

# The project libraries that one keyword's list of kestrum_module names.
declared() {  # declared file keyword
  tr '\n' ' ' < "$1" | matching -oE 'kestrum_module\([^)]*\)' | sed 's/^kestrum_module(//; s/)$//' |
    awk -v want="$2" '{ on = 0; for (i = 2; i <= NF; i++) { if ($i == "DEPS" || $i == "TEST_DEPS") on = ($i == want); else if (on) print $i } }' |
    while read -r t; do
      if [[ "$project_targets" == *" $t "* ]]; then echo "$t"; fi
    done | sort -u | tr '\n' ' '
}

# Scans src/ for libraries: a library is a folder whose CMakeLists.txt makes
# it with kestrum_module.
library_dirs=$(matching -rl --include=CMakeLists.txt 'kestrum_module(' src | sed 's|/CMakeLists\.txt$||' | sort) ||
  breach "could not list the libraries of src"
for dir in $library_dirs; do
  lib=${dir#src/}
  contains "${!below[*]}" "$lib" || breach "$dir is a library this check does not place in a layer"
done

# Every form of C++ source and header, as the tests of find: a header is
# as much code as a .cpp whatever its ending, and an .inc or .ipp is read
# into the file that includes it.
cxx_files=(\( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' -o -name '*.h' -o -name '*.hpp' -o -name '*.hh'
           -o -name '*.hxx' -o -name '*.inc' -o -name '*.ipp' -o -name '*.tpp' \) ! -type d)

# The C++ files of src, and those of each library: a file belongs to the
# nearest folder above it that is a library, so that a subfolder that is no
# library of its own (platform/sanitizer) is read as part of its library.
src_files=$(find src "${cxx_files[@]}" -print | sort) || breach "could not list the files of src"
declare -A files_of
while IFS= read -r file; do
  [ -n "$file" ] || continue
  dir=${file%/*}
  while [ "$dir" != src ] && [ -z "${below[${dir#src/}]+set}" ]; do dir=${dir%/*}; done
  [ "$dir" = src ] || files_of[${dir#src/}]+="$file"$'\n'
done <<< "$src_files"

# Prints "file:line:path:written" for each include of the files named after
# the list of include folders, at the line of the name it gives. It reads
# every form that the preprocessor reads as an include: "#" or "%:" with
# blanks before and after, include, include_next or import, comments and
# spliced lines within; comments and literals themselves are left out.
# path is the file that the compiler finds (for a quoted name the including
# file's folder first, then the include folders), relative to src. A quoted
# name that finds no file is given as written, as quotes are for the
# project's own headers; an angle include that finds no file of the project
# is a system header and is left out; a name that only a macro gives leaves
# path empty.
include_scan=$(cat <<'PERL'
use strict;
use warnings;
use Cwd qw(realpath);
use File::Basename qw(dirname);
use File::Spec;
my @folders = split ' ', shift @ARGV;
my $root = realpath('.') // die "the project folder: $!";
for my $file (@ARGV) {
    open my $in, '<', $file or die "$file: $!";
    my $code = do { local $/; <$in> } // die "$file: $!";
    close $in;
    # Spliced lines and comments become blanks of the same length, their
    # line ends too, as the preprocessor reads a comment as one space; the
    # numbers come from the text as it is.
    (my $read = $code) =~ s{R"([^(\s"]*)\(.*?\)\1"|\\\n|//(?:\\.|[^\\\n])*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'}
                          {my $text = $&; $text =~ m{\A(?:\\|/[/*])} ? ' ' x length $text : $text}gse;
    while ($read =~ /R"([^(\s"]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'
                     |^[ \t]*(\#|%:)[ \t]*(?:include(?:_next)?|import)\b[ \t]*([^\n]*?)[ \t\r]*$/gmsx) {
        next unless defined $2;
        my ($written, $line) = ($3, 1 + (substr($code, 0, $-[3]) =~ tr/\n//));
        my $path = '';
        if ($written =~ /\A(?:"([^"]+)"|<([^>]+)>)\z/) {
            my ($quoted, $name) = (defined $1, $1 // $2);
            my @places = File::Spec->file_name_is_absolute($name) ? ($name)
                       : map { "$_/$name" } ($quoted ? dirname($file) : ()), @folders;
            my ($found) = grep { -f } @places;
            if (defined $found) {
                my $real = realpath($found) // die "$file: $found: $!";
                next if !$quoted && index($real, "$root/") != 0;
                $path = File::Spec->abs2rel($real, "$root/src");
            } elsif ($quoted) {
                $path = $name;
            } else {
                next;
            }
        }
        print "$file:$line:$path:$written\n";
    }
}
PERL
)

# The include folders are those that the CMake files give the code of all
# these folders: src, the project's own folder (fuzz), tests and testserver.
project_includes=$(find src bench tests testserver fuzz "${cxx_files[@]}" -print0 | sort -z |
                   xargs -0 -r perl -e "$include_scan" "src . tests testserver") ||
  breach "could not scan for includes of kestrum/run/pipeline_internal.h"

# Prints the test code of src outside src/testing (see the top), from the
# includes on standard input: each is "file:line:path:written", path
# relative to src. The arguments are the C++ files of src outside
# src/testing, then "--", then the roots of test code: a library's
# *_test.cpp, and every file of src/testing, tests/, testserver/, bench/
# and fuzz/. An include that the scan missed leaves a file product code:
# an incomplete scan errs towards checking.
test_code_scan=$(cat <<'PERL'
use strict;
use warnings;
my (@files, @test_roots);
my $list = \@files;
for (@ARGV) { if ($_ eq '--') { $list = \@test_roots } else { push @$list, $_ } }
my %includes;
while (my $include = <STDIN>) {
    chomp $include;
    my ($file, undef, $path) = split /:/, $include, 4;
    next unless defined $path && length $path;
    # Relative to the project's folder, as the file names are: abs2rel gives
    # a file outside src as "../tests/process.h".
    $path = $path =~ m{\A\.\./} ? substr($path, 3) : "src/$path";
    push @{$includes{$file}}, $path;
}
# The files named, and every file that they include, directly or through
# others.
sub reached {
    my (%seen, @next);
    @next = @_;
    while (defined(my $file = shift @next)) {
        push @next, @{$includes{$file} // []} unless $seen{$file}++;
    }
    return \%seen;
}
my %test_root = map { $_ => 1 } @test_roots;
my $product = reached(grep { !$test_root{$_} && /\.cpp\z/ } @files);
my $tests = reached(@test_roots);
print "$_\n" for grep { $tests->{$_} && !$product->{$_} } @files;
PERL
)
readarray -t product_side < <(grep -v '^src/testing/' <<< "$src_files" | grep .)
outside=$(find src/testing bench tests testserver fuzz "${cxx_files[@]}" -print | sort) ||
  breach "could not list the test code of src/testing, bench, tests, testserver and fuzz"
readarray -t test_roots < <(grep . <<< "$outside")
for dir in $library_dirs; do test_roots+=("$dir"/*_test.cpp); done
test_code=$(perl -e "$test_code_scan" "${product_side[@]}" -- "${test_roots[@]}" <<< "$project_includes") ||
  breach "could not tell the test code of src from its product code"
declare -A is_test_code
while IFS= read -r file; do
  if [ -n "$file" ]; then is_test_code[$file]=1; fi
done <<< "$test_code"

for lib in "${!below[@]}"; do
  src=src/$lib
  [ -d "$src" ] || { breach "$src is missing"; continue; }
  allowed="${below[$lib]}"

  # src is the one include folder that the CMake files give src's libraries.
  readarray -t files < <(printf '%s' "${files_of[$lib]-}")
  includes=$(perl -e "$include_scan" src "${files[@]}") || breach "could not read the includes of $src"
  used_by_code=""
  used_by_tests=""
  while IFS=: read -r file line target written; do
    [ -n "$file" ] || continue
    if [ -z "$target" ]; then
      breach "$file:$line: includes $written, a name that only a macro gives, which this check cannot follow"
      continue
    fi
    other=$(library_of "$target")
    [ "$other" = "$lib" ] && continue
    # is_test_code holds no file of src/testing, whose code keeps to its
    # layer as any library's does.
    is_test=false
    [ -z "${is_test_code[$file]+set}" ] || is_test=true
    if [ -z "$other" ] || [ "${other%%/*}" = .. ] || [ ! -d "src/$other" ]; then
      breach "$file:$line: includes $written, which is no library of src"
      continue
    fi
    if [ "$other" = testing ] && $is_test; then
      :
    elif ! contains "$allowed" "$other"; then
      breach "$file:$line: includes $written: $lib may include only from ${allowed:-itself}"
      continue
    fi
    if $is_test; then
      contains "$used_by_tests" "$other" || used_by_tests="$used_by_tests $other"
    else
      contains "$used_by_code" "$other" || used_by_code="$used_by_code $other"
    fi
  done <<< "$includes"

  cmake=$src/CMakeLists.txt
  deps=$(declared "$cmake" DEPS) || breach "could not read DEPS in $cmake"
  test_deps=$(declared "$cmake" TEST_DEPS) || breach "could not read TEST_DEPS in $cmake"
  for other in $used_by_code; do
    contains "$deps" "$(target_of "$other")" ||
      breach "$cmake: its code includes $other/ but DEPS does not name $(target_of "$other")"
  done
  for other in $used_by_tests; do
    t=$(target_of "$other")
    contains "$deps $test_deps" "$t" || breach "$cmake: its tests include $other/ but neither DEPS nor TEST_DEPS names $t"
  done
  # target_of on each library of the lists at once.
  code_targets=${used_by_code//\//_}
  test_targets=${used_by_tests//\//_}
  for t in $deps; do
    contains "$code_targets" "$t" || breach "$cmake: DEPS names $t, which its code does not include"
  done
  for t in $test_deps; do
    contains "$test_targets" "$t" || breach "$cmake: TEST_DEPS names $t, which its tests do not include"
  done
done

# The pipeline's own files, and the test code of run, may include its
# private header.
while IFS=: read -r file line target written; do
  [ "$target" = kestrum/run/pipeline_internal.h ] || continue
  case "$file" in
    src/kestrum/run/pipeline*.cpp) continue ;;
    src/kestrum/run/*) [ -z "${is_test_code[$file]+set}" ] || continue ;;
  esac
  breach "$file:$line: includes $written: only the pipeline's own files and its tests may include kestrum/run/pipeline_internal.h"
done <<< "$project_includes"

raw_calls="open openat creat read write pread pwrite readv writev close lseek ioctl fcntl
  stat lstat fstat fstatat access mkdir rmdir unlink unlinkat rename renameat remove link symlink readlink
  chmod fchmod chown fchown umask truncate ftruncate fsync fdatasync mkstemp mkdtemp opendir readdir closedir
  chdir fchdir fopen fdopen fclose fwrite tmpfile pipe pipe2 dup dup2 dup3 isatty
  poll ppoll select epoll_create1 epoll_ctl epoll_wait socket connect bind listen accept accept4
  send recv sendto recvfrom sendmsg recvmsg sendfile setsockopt getsockopt getsockname getpeername shutdown
  getaddrinfo freeaddrinfo gai_strerror gethostname inet_ntop inet_pton
  sigaction signal sigprocmask kill raise fork vfork execl execlp execle execv execve execvp
  posix_spawn posix_spawnp wait waitpid waitid system popen
  posix_openpt grantpt unlockpt ptsname tcgetattr tcsetattr mmap munmap dlopen"
# Those of raw_calls that the C library has as well, which C++ declares in
# std too (<csignal>, <cstdio>, <cstdlib>): std::signal( is the same call as
# signal(. remove( with more than one argument is the algorithm of
# <algorithm>, std:: or not, and no call of the system.
std_calls="signal raise rename remove fopen fclose fwrite tmpfile system"
# Prints "file:line: ..." for every raw call in the files named after the
# two lists of calls.
raw_call_scan=$(cat <<'PERL'
use strict;
use warnings;
use List::Util qw(any max);
my $calls = join '|', split ' ', shift @ARGV;
my $std_calls = join '|', split ' ', shift @ARGV;
# Words that start an expression or a statement, never a declaration's type.
my %not_a_type = map { $_ => 1 } qw(return co_return co_yield co_await throw else do case goto new delete
  sizeof alignof typeid and or not xor bitand bitor compl);
my $parens = qr/(\((?:[^()]++|(?-1))*+\))/;
my $braces = qr/(\{(?:[^{}]++|(?-1))*+\})/;
# A class as a qualifier names it: "segment" or "box<T>".
my $class_name = qr/\w+(?:<[^;{}()]*>)?/;
my $initializer = qr/(?:\w+::)*$class_name\s*(?:$parens|$braces)/;

# Where the braces that open at $at close: at once when they never do, so
# that a scope this scan cannot bound holds nothing.
sub block_end {
    my ($code, $at) = @_;
    return substr($code, $at) =~ /\A$braces/ ? $at + $+[0] : $at;
}

# The class whose body holds $at itself, not inside a function or a block
# of its own.
sub class_at {
    my ($code, $at, $class_bodies) = @_;
    my $depth = 0;
    for (my $i = $at - 1; $i >= 0; $i--) {
        my $c = substr($code, $i, 1);
        if ($c eq '}') {
            $depth++;
        } elsif ($c eq '{') {
            return $class_bodies->{$i} if $depth == 0;
            $depth--;
        }
    }
    return undef;
}

for my $file (@ARGV) {
    open my $in, '<', $file or die "$file: $!";
    my $code = do { local $/; <$in> } // die "$file: $!";
    close $in;
    # Comments and literals become blanks, line ends kept for the numbers.
    $code =~ s{\bR"([^(\s"]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'}
              {(my $blank = $&) =~ s/[^\n]/ /g; $blank}gse;
    # The scopes in which a plain name finds a class's members: the class's
    # body, and each function defined as Class::name(...) { ... } from its
    # name on (its initializers too), each as [class, where it begins, where
    # it ends].
    my (@scopes, %class_bodies);
    while ($code =~ /\b(?:class|struct|union)\s+(?:(?:\[\[[^\]]*\]\]|alignas\s*$parens)\s*)*(?<class>\w+)
                     (?:\s*<[^;{}]*>)?\s*(?:final\s*)?(?::(?!:)[^;{}]*)?(?=\{)/gx) {
        $class_bodies{$+[0]} = $+{class};
        push @scopes, [$+{class}, $+[0], block_end($code, $+[0])];
    }
    while ($code =~ /(?<![\w:])(?:${class_name}::)*(?<class>\w+)(?:<[^;{}()]*>)?::~?\w+\s*$parens
                     (?:[^;{}():]++|$parens|::)*(?::(?!:)\s*(?:$initializer\s*,\s*)*$initializer\s*)?(?=\{)/gx) {
        push @scopes, [$+{class}, $-[0], block_end($code, $+[0])];
    }
    # The file's own functions of those names: "<type> name(" or
    # "<type> Class::name(" where a declaration starts (after ";", "{", "}",
    # a preprocessor line or an access label), the type made of names,
    # "::", template arguments, "*", "&" and attributes; and lambdas kept
    # as "auto name = [". A member (declared in its class's body, or
    # defined as Class::name) is the file's own only within the scopes of
    # its class.
    my (%own, %members);
    while ($code =~ /(?<![\w.>:])((?:${class_name}::)*)($calls)\s*\(/g) {
        my ($qualifier, $name, $at) = ($1, $2, $-[0]);
        my $start = 1 + max(map { rindex($code, $_, $at - 1) } ';', '{', '}');
        my $type = substr($code, $start, $at - $start);
        $type =~ s/\A(?:\s*#[^\n]*\n|\s*\b(?:public|private|protected)\s*:(?!:))*//;
        next unless $type =~ /\A\s*(?:(?:\[\[[^\]]*\]\]|\w+|::|<|>|,|\*|&(?!&))\s*)*(?:\w|>|\*|&)\s*\z/;
        next if grep { $not_a_type{$_} } $type =~ /\w+/g;
        my ($class) = $qualifier =~ /(\w+)(?:<[^;{}()]*>)?::\z/;
        $class //= class_at($code, $at, \%class_bodies);
        if (defined $class) {
            $members{$class}{$name} = 1;
        } else {
            $own{$name} = 1;
        }
    }
    $own{$1} = 1 while $code =~ /\bauto\b[\s&]*($calls)\s*=\s*\[/g;
    while ($code =~ /(?<![\w.>:])(?:((?:::)?std::)($std_calls)|(::)?($calls))\b(\s*\()?/g) {
        my $qualifier = $1 // $3 // '';
        my ($name, $at, $called, $args) = ($2 // $4, $-[0], defined $5, $+[0] - 1);
        # A plain name is a call only when called; written with "::" it is
        # the system's function wherever it stands.
        next if !$qualifier && !$called;
        next if !$qualifier && $own{$name};
        next if !$qualifier && any { $members{$_->[0]}{$name} && $_->[1] <= $at && $at < $_->[2] } @scopes;
        # A comma between the arguments, outside any brackets within them,
        # makes remove( the algorithm.
        if ($name eq 'remove' && $called && substr($code, $args) =~ /\A$parens/) {
            (my $top = substr($1, 1, -1)) =~ s/$parens|$braces|\[[^\[\]]*\]//g;
            next if $top =~ /,/;
        }
        my $line = 1 + (substr($code, 0, $at) =~ tr/\n//);
        my $written = $qualifier . $name . ($called ? '(' : '');
        print "$file:$line: raw call $written outside src/platform: give it a platform home\n";
    }
}
PERL
)
# Every file of src but platform's and test code.
raw_scanned=()
while IFS= read -r file; do
  case "$file" in "" | src/platform/* | src/testing/*) continue ;; esac
  [ -n "${is_test_code[$file]+set}" ] || raw_scanned+=("$file")
done <<< "$src_files"
raw_hits=$(perl -e "$raw_call_scan" "$raw_calls" "$std_calls" "${raw_scanned[@]}") ||
  breach "the raw-call scan failed, so its findings are incomplete"
while IFS= read -r hit; do
  if [ -n "$hit" ]; then breach "$hit"; fi
done <<< "$raw_hits"

[ "$status" = 0 ] && echo "layers: every library of src includes only downwards, and only platform calls the system"
exit "$status"
