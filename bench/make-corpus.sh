#!/usr/bin/env bash
# Builds the public benchmark corpus out of Debian 12 (bookworm) packages.
#
#   bench/make-corpus.sh [--quick | --full] [DIR]
#
# The full corpus is eleven files, about 363 MB: text, source code, machine
# code, structured data, already compressed images and a log. --quick builds
# only three of them (about 15 MB), the same bytes under the same names, so a
# quick table is a slice of the full one. DIR defaults to corpus/ (or
# corpus-quick/) at the top of the repository, which git ignores.
#
# The bytes depend only on the Debian release and the package versions, which
# DIR/VERSIONS.txt records. DIR/SHA256SUMS lists the files in table order;
# bench/compare.sh takes its file list from it. A file that is already there
# is kept (FORCE=1 rebuilds it); each one is written under a temporary name
# and renamed once complete, so an interrupted run never leaves a short file
# under a final name. Needs root for apt-get when a package is missing.
set -euo pipefail
export LC_ALL=C TZ=UTC

top=$(cd "$(dirname "$0")/.." && pwd)
quick=0
case "${1:-}" in
  --quick) quick=1; shift ;;
  --full) shift ;;
  -*) echo "usage: make-corpus.sh [--quick | --full] [DIR]" >&2; exit 1 ;;
esac
if [ $quick = 1 ]; then dir=${1:-$top/corpus-quick}; else dir=${1:-$top/corpus}; fi

# name:recipe, in table order. The first three are the quick corpus.
files_quick="foldoc.txt:make_foldoc libicui18n.so:make_icui18n unihan-readings.tsv:make_unihan"
files_rest="gcide.txt:make_gcide boost-1.74-src.tar:make_boost libLLVM-13.so:make_llvm
  icudata.so:make_icudata aws-api-json.tar:make_json cldr-annotations-xml.tar:make_xml
  wallpapers-img.tar:make_images access.log:make_log"
sources_quick="dict-foldoc libicu72 unicode-data"
sources_rest="dict-gcide libboost1.74-dev libllvm13 python3-botocore unicode-cldr-core
  gnome-backgrounds wamerican-huge"
tools="tar gzip bzip2 perl coreutils"
if [ $quick = 1 ]; then
  files=$files_quick; sources=$sources_quick
else
  files="$files_quick $files_rest"; sources="$sources_quick $sources_rest"
fi

# Installs the packages that dpkg does not list as installed.
ensure_packages() {
  local want=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || want+=("$p")
  done
  [ ${#want[@]} = 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
}
# shellcheck disable=SC2086
ensure_packages $sources $tools

# package_path PKG SUFFIX: the first path in PKG's file list that ends in
# SUFFIX. Asking dpkg rather than spelling out /usr/... keeps the recipes
# valid when a package moves its files within the release.
package_path() {
  local all
  all=$(dpkg -L "$1" | grep -- "$2\$") || { echo "make-corpus: no $2 in package $1" >&2; return 1; }
  printf '%s\n' "${all%%$'\n'*}"
}

# stable_tar OUT DIR PATH...: a tar whose bytes depend only on the files'
# names and contents: sorted members, GNU format, owner 0, one fixed time,
# modes normalised to rw-r--r-- and rwxr-xr-x.
stable_tar() {
  local out=$1 base=$2; shift 2
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime='2000-01-01 00:00:00Z' --mode='u=rwX,go=rX' -C "$base" -cf "$out" "$@"
}

# Each recipe writes one file to $tmp.

# English computing dictionary, ~5.6 MB (dictzip is gzip's format).
make_foldoc() { gzip -dc "$(package_path dict-foldoc /foldoc.dict.dz)" > "$tmp"; }
# An x86-64 C++ shared library, ~3.3 MB.
make_icui18n() { cp "$(package_path libicu72 /libicui18n.so.72.1)" "$tmp"; }
# Unihan readings, tab-separated: code point, field, value (CJK, pinyin,
# English), ~6.2 MB.
make_unihan() { bzip2 -dc "$(package_path unicode-data /Unihan_Readings.txt.bz2)" > "$tmp"; }
# English dictionary, Webster 1913 and WordNet with light markup, ~40 MB.
make_gcide() { gzip -dc "$(package_path dict-gcide /gcide.dict.dz)" > "$tmp"; }
# C++ source: eleven Boost 1.74 header trees, ~45 MB.
make_boost() {
  local inc
  inc=$(package_path libboost1.74-dev /boost)/..
  stable_tar "$tmp" "$inc" boost/asio boost/beast boost/container boost/geometry \
    boost/graph boost/hana boost/interprocess boost/intrusive boost/math \
    boost/multiprecision boost/spirit
}
# A large x86-64 shared library (LLVM 13), ~100 MB.
make_llvm() { cp "$(package_path libllvm13 /libLLVM-13.so.1)" "$tmp"; }
# ICU's data tables (tries, tables, strings) inside an ELF file, ~31 MB.
make_icudata() { cp "$(package_path libicu72 /libicudata.so.72.1)" "$tmp"; }
# JSON: the AWS API models of the services whose names start with a to e,
# ~35 MB.
make_json() {
  local data
  data=$(package_path python3-botocore /botocore/data)
  # shellcheck disable=SC2046
  stable_tar "$tmp" "$data" $(cd "$data" && ls -d [a-e]*)
}
# XML: the CLDR emoji annotations of every locale, ~34 MB.
make_xml() { stable_tar "$tmp" "$(package_path unicode-cldr-core /common/annotations)/.." annotations; }
# Data that is already compressed: the GNOME wallpapers (WebP, JXL, PNG,
# SVG), ~32 MB.
make_images() { stable_tar "$tmp" "$(package_path gnome-backgrounds /backgrounds/gnome)/.." gnome; }

# A synthetic web server log in the Apache "combined" format, ~30 MB. Every
# choice comes from one Park-Miller generator with a fixed seed, so the bytes
# never change. Clients, pages and user agents are drawn with a bias towards
# the first entries of their lists, as real traffic is; a browser's page view
# is followed by requests for that page's own fixed list of static assets;
# bots and command-line clients fetch the page alone. Names are words from
# wamerican-huge. The order of the generator calls defines the file: change
# none of them.
make_log() {
  perl - "$(package_path wamerican-huge /american-english-huge)" > "$tmp" <<'PERL'
use strict;
my $seed = 20240301;
# uniform in 0 .. n-1
sub r { $seed = ($seed * 48271) % 2147483647; return $seed % $_[0]; }
# 0 .. n-1, small values far more likely
sub z { return r(r($_[0]) + 1); }

open(my $fh, "<", $ARGV[0]) or die "cannot read $ARGV[0]";
my @words = grep { /^[a-z]+$/ } map { chomp; $_ } <$fh>;
sub word { return $words[r(scalar @words)]; }

my @client = map { join(".", 10 + r(200), r(256), r(256), 1 + r(254)) } 1..5000;
# pairs: asset path, asset size
my @asset = map { ("/static/" . word() . (".css", ".js", ".png", ".svg", ".woff2")[r(5)], 200 + r(90000)) } 1..300;
my (@page, @page_size, @page_assets);
for (1..3000) {
  push @page, "/" . word() . (r(3) ? "/" . word() : "") . (r(4) ? ".html" : "/");
  push @page_size, 2000 + r(60000);
  # indices of asset pairs
  push @page_assets, [ map { 2 * z(300) } 1 .. 2 + r(7) ];
}
my @agent = (
  "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
  "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
  "curl/7.88.1", "Wget/1.21.3", "python-requests/2.28.1");
my @month = qw(Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec);
my $time = 1709251200;   # 2024-03-01 00:00:00 UTC
my $written = 0;

sub request {
  my ($ip, $method, $path, $status, $bytes, $referer, $agent) = @_;
  my @t = gmtime($time);
  my $line = sprintf("%s - - [%02d/%s/%04d:%02d:%02d:%02d +0000] \"%s %s HTTP/1.1\" %d %d \"%s\" \"%s\"\n",
    $ip, $t[3], $month[$t[4]], $t[5] + 1900, $t[2], $t[1], $t[0],
    $method, $path, $status, $bytes, $referer, $agent);
  print $line;
  $written += length($line);
}

while ($written < 30_000_000) {
  $time += r(3);
  my $p = z(scalar @page);
  my $ip = $client[z(scalar @client)];
  my $agent = $agent[z(scalar @agent)];
  my $referer = r(3) ? "-" : "https://example.org" . $page[z(scalar @page)];
  my $kind = r(50);
  if ($kind == 0) {   # a probe for a script that is not there
    request($ip, "GET", "/" . word() . ".php", 404, 150 + r(400), "-", $agent);
    next;
  }
  if ($kind == 1) {   # a form or API call
    request($ip, "POST", "/api/v1/" . (qw(login search comment cart))[r(4)], (200, 200, 302, 500)[r(4)],
      20 + r(2000), "https://example.org" . $page[$p], $agent);
    next;
  }
  my $status = r(6) ? 200 : 304;
  request($ip, "GET", $page[$p], $status, $status == 200 ? $page_size[$p] : 0, $referer, $agent);
  next if $agent =~ /bot|curl|Wget|python/;
  for my $a (@{$page_assets[$p]}) {
    $time += r(4) == 0;
    my $s = r(3) ? 304 : 200;
    request($ip, "GET", $asset[$a], $s, $s == 200 ? $asset[$a + 1] : 0, "https://example.org" . $page[$p], $agent);
  }
}
PERL
}

mkdir -p "$dir"
cd "$dir"
tmp=
trap '[ -z "$tmp" ] || rm -f -- "$tmp"' EXIT

names=()
for entry in $files; do
  name=${entry%%:*}
  names+=("$name")
  if [ -s "$name" ] && [ "${FORCE:-0}" != 1 ]; then continue; fi
  tmp=.$name.tmp.$$
  "${entry##*:}"
  mv -f -- "$tmp" "$name"
  tmp=
done

# shellcheck disable=SC2086
dpkg-query -W -f='${Package} ${Version} ${Architecture}\n' base-files $sources tar gzip bzip2 perl > VERSIONS.txt
sha256sum "${names[@]}" > SHA256SUMS

total=0
printf '%-26s %12s  %s\n' file bytes sha256
while read -r sum name; do
  size=$(stat -c %s "$name")
  total=$((total + size))
  printf '%-26s %12d  %s\n' "$name" "$size" "$sum"
done < SHA256SUMS
printf '%-26s %12d\n' TOTAL "$total"
