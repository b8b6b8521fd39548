#!/usr/bin/env bash
# Spreads of the micro-benchmarks and of the codec's ratios to its floors,
# from several repetitions taken in one run of build/bin/brel_bench.
#
#   scripts/bench_ratios.sh [--build DIR] [--repetitions N] [--json FILE]
#
# Builds brel_bench in DIR (default build/), runs every benchmark N times
# (default 10) with the repetitions interleaved at random, so that a quiet or
# busy spell of the machine does not fall on one benchmark only, inside a
# network namespace (the dispatcher benchmarks bind the fixed ports; needs
# root). Repetition i of the codec round trip is divided by repetition i of
# BM_Memcpy (one copy of the datagram) and of BM_MallocMemcpyTwice (two
# allocations, two copies, two releases: the floor of a codec that hands back
# buffers the caller frees). Prints medians and ranges, and whether each
# target holds in every repetition. Needs cmake, g++, libbenchmark-dev, perl.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build
repetitions=10
json=''
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --json) json=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--repetitions N] [--json FILE]" >&2; exit 2 ;;
  esac
done
[[ $repetitions =~ ^[1-9][0-9]*$ ]] || { echo "$0: --repetitions takes a whole number" >&2; exit 2; }
[[ -f $build/CMakeCache.txt ]] || cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j4 --target brel_bench >/dev/null
[[ -n $json ]] || json=$(mktemp --suffix=.json)

echo "running every benchmark $repetitions times, interleaved; $(nproc) of $(grep -c '^processor' /proc/cpuinfo) CPUs usable, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
unshare -n bash -c 'ip link set lo up && exec "$1" --benchmark_repetitions="$2" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$3" --benchmark_out_format=json' \
  _ "$build/bin/brel_bench" "$repetitions" "$json" >/dev/null

perl -MJSON::PP -e '
  use strict; use warnings;
  local $/; open(my $f, "<", $ARGV[0]) or die "$ARGV[0]: $!\n";
  my $doc = decode_json(<$f>);
  my (%t, @order);    # real time in ns per benchmark, by repetition
  for my $b (@{$doc->{benchmarks}}) {
    next unless ($b->{run_type} // "") eq "iteration";
    die "$b->{name}: $b->{error_message}\n" if $b->{error_occurred};
    my %scale = (ns => 1, us => 1e3, ms => 1e6, s => 1e9);
    push @order, [$b->{name}, $b->{family_index} // 0, $b->{per_family_instance_index} // 0]
      unless $t{$b->{name}};
    $t{$b->{name}}[$b->{repetition_index} // 0] = $b->{real_time} * $scale{$b->{time_unit}};
  }
  sub spread {
    my @v = sort { $a <=> $b } grep { defined } @_;
    my $m = @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2;
    return ($m, $v[0], $v[-1], scalar @v);
  }
  sub fmt { my $x = shift; $x >= 1000 ? sprintf("%.0f", $x) : $x >= 100 ? sprintf("%.0f", $x) : sprintf("%.1f", $x) }
  print "\nreal time per iteration, ns: median [min, max] of the repetitions\n";
  # In the order the benchmarks are declared.
  for my $n (map { $_->[0] } sort { $a->[1] <=> $b->[1] || $a->[2] <=> $b->[2] } @order) {
    my ($m, $lo, $hi, $k) = spread(@{$t{$n}});
    printf "  %-40s %8s  [%s, %s]  (%d)\n", $n, fmt($m), fmt($lo), fmt($hi), $k;
  }
  print "\ncodec round trip against its floors, per repetition: median [min, max]\n";
  my @verdicts;
  for my $size (0, 64, 1485) {
    my $c = $t{"BM_CodecRoundTrip/$size"} or next;
    for my $floor (["BM_Memcpy", "one memcpy", 4], ["BM_MallocMemcpyTwice", "two malloc+memcpy", 1]) {
      my $f = $t{"$floor->[0]/$size"} or next;
      my @r = map { defined $c->[$_] && defined $f->[$_] && $f->[$_] > 0 ? $c->[$_] / $f->[$_] : undef } 0 .. $#$c;
      my ($m, $lo, $hi, $k) = spread(@r);
      printf "  %4d B  codec / %-18s %6.2f  [%.2f, %.2f]  (%d)\n", $size, $floor->[1], $m, $lo, $hi, $k;
      # The targets: within 4 copies at 1485 bytes, no more than its own floor.
      next unless ($floor->[2] == 4 && $size == 1485) || $floor->[2] == 1;
      my $over = grep { defined && $_ > $floor->[2] } @r;
      push @verdicts, sprintf("%4d B codec / %s <= %d: %s", $size, $floor->[1], $floor->[2],
        $over == 0 ? "holds in all $k repetitions"
        : $over == $k ? "does not hold in any of $k repetitions"
        : "does not hold: above in $over of $k repetitions");
    }
  }
  print "\n", map { "  $_\n" } @verdicts;
' "$json"
echo "JSON: $json"
