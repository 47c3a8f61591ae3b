#!/usr/bin/perl
# Writes the small MaxMind DB files the importer's tests read, in MaxMind's own layout:
#   make_test_mmdb.pl ipv6|ipv4 OUTPUT
#   make_test_mmdb.pl forged OUTPUT CODE NAME    (CODE and NAME in hex: any bytes)
# The IPv6 tree carries the IPv4 data at ::/96 with the usual aliases (::ffff:0:0/96, 2001::/32,
# 2002::/16); its records name countries in each of the three places a country can stand. The
# forged one is an IPv4 tree with one good record and one that holds CODE and NAME.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($kind, $output, $code, $name) = @ARGV;
die "usage: $0 ipv6|ipv4|forged OUTPUT [CODE NAME]\n"
    unless $output && ($kind eq 'ipv6' || $kind eq 'ipv4' || ($kind eq 'forged' && defined $name));

my %types = (
    country => 'map', registered_country => 'map', names => 'map', iso_code => 'utf8_string',
    en => 'utf8_string', de => 'utf8_string', country_code => 'utf8_string', geoname_id => 'uint32',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => $kind eq 'ipv6' ? 6 : 4,
    record_size => 28,
    database_type => 'Test-Country',
    languages => ['en'],
    description => { en => 'Test country database' },
    map_key_type_callback => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4 => $kind eq 'ipv6' ? 1 : 0,
    remove_reserved_networks => 0,
);
if ($kind eq 'forged') {
    $tree->insert_network('1.0.0.0/24', { country => { iso_code => 'AU', names => { en => 'Australia' } } });
    # The writer takes characters: bytes that are UTF-8 are given as what they spell.
    my ($forgedCode, $forgedName) = (pack('H*', $code), pack('H*', $name));
    utf8::decode($forgedCode);
    utf8::decode($forgedName);
    $tree->insert_network('2.0.0.0/24',
        { country => { iso_code => $forgedCode, names => { en => $forgedName } } });
    open my $fh, '>:raw', $output or die "$output: $!\n";
    $tree->write_tree($fh);
    close $fh or die "$output: $!\n";
    exit 0;
}
my %au = (country => { iso_code => 'AU', geoname_id => 2077456, names => { en => 'Australia' } });
$tree->insert_network('1.0.0.0/24', \%au);
$tree->insert_network('1.0.1.0/24', \%au);
$tree->insert_network('2.0.0.0/16', { registered_country => { iso_code => 'FR' } });
$tree->insert_network('3.0.0.0/8', { country_code => 'JP' });
$tree->insert_network('4.0.0.0/24', { registered_country => { geoname_id => 6255148 } });
$tree->insert_network('5.0.0.0/9', { country => { iso_code => 'xk', names => { en => 'Kosovo' } } });
$tree->insert_network('255.255.255.0/24', { country_code => 'US' });
if ($kind eq 'ipv6') {
    $tree->insert_network('2001:db8::/32', { country => { iso_code => 'DE' } });
    $tree->insert_network('2a00::/12', { country_code => 'IT' });
    $tree->insert_network('ffff:ffff:ffff:ffff::/64', { country_code => 'SE' });
}
open my $fh, '>:raw', $output or die "$output: $!\n";
$tree->write_tree($fh);
close $fh or die "$output: $!\n";
