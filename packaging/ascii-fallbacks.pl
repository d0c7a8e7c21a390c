#!/usr/bin/perl
# SPDX-License-Identifier: Apache-2.0
# Reads a UTF-8 man page and writes it with, before its .TH line, a glyph
# for every character beyond ASCII that a device without it uses (man
# under LC_ALL=C renders for ascii): the character's code point, as
# <U+6D4B>. So the Chinese lines stay on the page as escapes, instead of
# vanishing with a warning for each character; UTF-8 devices keep their own
# glyphs.
use strict;
use warnings;
binmode(STDIN, ':encoding(UTF-8)');
binmode(STDOUT, ':encoding(UTF-8)');
local $/;
my $page = <STDIN>;
my %seen;
my @points = sort { $a <=> $b } grep { !$seen{$_}++ } map { ord } ($page =~ /[^\x00-\x7f]/g);
my $fallbacks = join('', map { sprintf(".char \\[u%04X] <U+%04X>\n", $_, $_) } @points);
# A line may break after any CJK character, as Chinese text does: a
# sentence has no spaces to break at, and an escape is wide. Each gets a
# zero-width break point (\:) after it, in text and in macro arguments.
$page =~ s/([\x{2E80}-\x{9FFF}\x{F900}-\x{FAFF}\x{FF00}-\x{FFEF}])(?!\\:)/$1\\:/g;
# A tag line of escapes (.TP) is wider than the page and runs past its edge
# rather than break: that warning (4, "break") is off for these devices.
my $quiet = ".warn (\\n[.warn])-(\\n[.warn]/4%2*4)\n";
$page =~ s/^(\.TH )/.if !'\\*[.T]'utf8' \\{\\\n$fallbacks$quiet.\\}\n$1/m or die "no .TH line\n";
print $page;
