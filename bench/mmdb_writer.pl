#!/usr/bin/perl
# The reference for the MaxMind DB export's speed: Debian's libmaxmind-db-writer-perl writing the
# same blocks, read from iptxt's CSV export, in the same layout.
#   bench/mmdb_writer.pl BLOCKS.csv OUTPUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($input, $output) = @ARGV;
die "usage: $0 BLOCKS.csv OUTPUT.mmdb\n" unless $output;

my %types = (country => 'map', names => 'map', iso_code => 'utf8_string', en => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6,
    record_size => 24,
    database_type => 'iptxt-Country',
    languages => ['en'],
    description => { en => 'bench' },
    map_key_type_callback => sub { $types{ $_[0] } },
    remove_reserved_networks => 0,
);
open my $in, '<:raw', $input or die "$input: $!\n";
<$in>;
while (my $line = <$in>) {
    $line =~ s/\r?\n\z//;
    my ($network, $code, $name) = split /,/, $line, 3;
    $name =~ s/\A"(.*)"\z/$1/s and $name =~ s/""/"/g;
    my %country = (names => { en => $name });
    $country{iso_code} = $code if $code =~ /\A[A-Z]{2}\z/;
    $tree->insert_network($network, { country => \%country });
}
open my $fh, '>:raw', $output or die "$output: $!\n";
$tree->write_tree($fh);
close $fh or die "$output: $!\n";
