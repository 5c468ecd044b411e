#!/bin/sh
# Draws the program icon with ImageMagick: a red lottery ball with a white
# disc and the number 8, drawn at 192 px and scaled to 48 and 32 px.
set -e
out=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
convert -size 384x384 radial-gradient:'#ff8a66'-'#8e0812' -crop 192x192+126+136 +repage grad.png
convert -size 192x192 xc:none -fill white -draw "circle 96,96 96,8" mask.png
convert grad.png mask.png -alpha off -compose CopyOpacity -composite ball.png
convert ball.png -fill none -stroke '#6e0a12' -strokewidth 4 -draw "circle 96,96 96,10" \
  -fill white -stroke '#8a1a22' -strokewidth 3 -draw "circle 96,100 96,50" \
  -font /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -pointsize 80 -fill '#b3161f' -stroke none \
  -gravity center -annotate +0+5 '8' \
  -fill 'rgba(255,255,255,0.55)' -gravity northwest -draw "ellipse 62,44 24,13 0,360" big.png
for size in 48 32; do
  convert big.png -filter Lanczos -resize ${size}x${size} -strip -depth 8 "PNG32:$out/mainicon-$size.png"
done
