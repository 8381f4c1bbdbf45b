#!/usr/bin/env bash
# Makes a sample folder tree to serve with the folder filter: text, images, a
# PDF, HTML, an archive, sound, a folder of 2,000 files, names with blanks and
# UTF-8, a dotfile, symbolic links inside and outside the tree, and a gophermap
# at the top with info lines, relative and absolute selectors, a search item
# and the listing. Used by bench/folder_peers.sh and to try the filter by hand:
#
#   bench/folder_tree.sh /tmp/site && scripts/run --folder /tmp/site
set -euo pipefail
dir=${1:?usage: folder_tree.sh DIR}
mkdir -p "$dir"
cd "$dir"

cat > about.txt <<'EOF'
About this site

A folder served as a Gopher site. Every folder is a menu; this text is a
plain file. The search finds words in the text files.
EOF
printf 'Read me first.\r\nLines end in CR LF here.\r\n' > README
mkdir -p docs/guides "docs/old notes" images media archives many
cat > docs/install.txt <<'EOF'
Installing

Copy the filter into the folder and start the server there.
The gopher client, lynx and curl all read the menus.
EOF
printf 'Configuration\n\nThe settings sit at the top of the filter.\n' > docs/guides/configure.md
printf 'Notes with a blank in the folder name.\n' > "docs/old notes/2019 summary.txt"
printf 'Caf\xc3\xa9 au lait: a name in UTF-8.\n' > "docs/caf$(printf '\xc3\xa9') cr$(printf '\xc3\xa8')me.txt"
printf '\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e text.\n' > "docs/$(printf '\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e').txt"
cat > docs/page.html <<'EOF'
<!DOCTYPE html>
<html><head><title>A page</title></head>
<body><h1>A page</h1><p>HTML served as it is.</p></body></html>
EOF
printf '%%PDF-1.4\n%%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' > docs/manual.pdf
# The smallest images of their kinds.
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' > images/dot.gif
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\xff\xff?\x00\x05\xfe\x02\xfe\xa7\x35\x81\x84\x00\x00\x00\x00IEND\xaeB`\x82' > images/dot.png
printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9' > "images/holiday photo.jpg"
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x40\x1f\x00\x00\x01\x00\x08\x00data\x00\x00\x00\x00' > media/silence.wav
tar -czf archives/docs.tar.gz docs
printf 'PK\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > archives/empty.zip
for i in $(seq -w 1 2000); do printf 'File %s of the large folder.\n' "$i" > "many/file-$i.txt"; done
printf 'not to be served\n' > .secret
ln -sfn /etc outside
ln -sfn /etc/passwd passwd
ln -sfn docs/install.txt install-link.txt

# The map's own lines, then the listing ('*'), then its end.
{
  printf 'Welcome to a folder site.\n'
  printf 'Every folder is a menu; these lines come from the gophermap.\n'
  printf '\n'
  printf '0About this site\tabout.txt\n'
  printf '1The documents\tdocs\n'
  printf '1Two thousand files\t/many\n'
  printf '7Search the text files\t.search\n'
  printf 'hThe page\t/docs/page.html\n'
  printf '\n'
  printf 'Everything in this folder:\n'
  printf '*\n'
  printf '.\n'
} > gophermap
