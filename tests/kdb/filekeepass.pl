#!/usr/bin/perl
# Bridge to File::KeePass, an independent KDB 1.x implementation, for the
# cross-check tests. Texts travel as hex so no encoding layer can blur a byte.
#   filekeepass.pl dump FILE PASSWORD    -> one line per group "G <hex title> <id>" and
#                                           per entry "E <hex title> <hex url> <hex user> <hex password>
#                                           <hex notes> <hex group title> <hex attachment name> <hex data>"
#   filekeepass.pl write FILE PASSWORD   -> writes a database from lines on stdin in the same format
#                                           (group lines first; entries go to the group named by hex)
use strict;
use warnings;
use File::KeePass;

sub hx { my $s = shift; $s = '' unless defined $s; return unpack('H*', $s) || '-'; }
sub unhx { my $s = shift; return $s eq '-' ? '' : pack('H*', $s); }

my ($cmd, $file, $pass) = @ARGV;
die "usage\n" unless $cmd && $file && defined $pass;
my $k = File::KeePass->new;

if ($cmd eq 'dump') {
    $k->load_db($file, $pass);
    $k->unlock;
    my @groups = $k->find_groups({});
    for my $g (@groups) {
        print "G ", hx($g->{title}), " $g->{id}\n";
    }
    for my $g (@groups) {
        for my $e (@{ $g->{entries} || [] }) {
            my ($name, $data) = ('', '');
            if (ref($e->{binary}) eq 'HASH') {
                ($name) = keys %{ $e->{binary} };
                $data = $e->{binary}{$name} if defined $name;
                $name = '' unless defined $name;
            }
            print join(' ', 'E', map { hx($_) } $e->{title}, $e->{url}, $e->{username}, $e->{password},
                       $e->{comment}, $g->{title}, $name, $data), "\n";
        }
    }
} elsif ($cmd eq 'write') {
    my %byName;
    while (my $line = <STDIN>) {
        chomp $line;
        my @f = split / /, $line;
        if ($f[0] eq 'G') {
            $byName{ unhx($f[1]) } = $k->add_group({ title => unhx($f[1]), id => $f[2], icon => 1 });
        } elsif ($f[0] eq 'E') {
            my %e = (title => unhx($f[1]), url => unhx($f[2]), username => unhx($f[3]), password => unhx($f[4]),
                     comment => unhx($f[5]), group => $byName{ unhx($f[6]) });
            $e{binary} = { unhx($f[7]) => unhx($f[8]) } if $f[7] ne '-';
            $k->add_entry(\%e);
        }
    }
    $k->save_db($file, $pass);
} else {
    die "unknown command $cmd\n";
}
