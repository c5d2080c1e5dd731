#!/usr/bin/env bash
# Draws the tray application's images with ImageMagick; run it here after a
# change and commit what it writes. Every picture is made from shapes only.
set -euo pipefail
cd "$(dirname "$0")"
c() { convert "$@"; }

# Tray icons: three 16x16 images each (16 colours, 256 colours, then 32-bit
# with alpha); the program uses the last. The 256-colour one sits on a light
# gradient: with 16 colours or fewer it would be stored with 4 bits as well.
tray_icon() {  # name fill mark
  local name=$1 fill=$2 mark=$3
  c -size 16x16 xc:none -fill "$fill" -draw "roundrectangle 1,1 14,14 3,3" -fill white \
    -draw "$mark" /tmp/tray_icon_$$.png
  c /tmp/tray_icon_$$.png -background white -alpha remove -colors 16 -type Palette PNG8:/tmp/tray_4_$$.png
  c -size 16x16 gradient:white-#c8d8e8 /tmp/tray_icon_$$.png -composite -colors 256 -type Palette \
    PNG8:/tmp/tray_8_$$.png
  c /tmp/tray_4_$$.png /tmp/tray_8_$$.png /tmp/tray_icon_$$.png "$name"
  rm -f /tmp/tray_icon_$$.png /tmp/tray_4_$$.png /tmp/tray_8_$$.png
}
tray_icon Remote_online.ico "#2f9e44" "rectangle 4,7 11,8"
tray_icon Remote_offline.ico "#8d8d8d" "rectangle 4,7 11,8"
tray_icon Remote_locked.ico "#2f9e44" "rectangle 5,7 10,12"
tray_icon Remote_offline_locked.ico "#8d8d8d" "rectangle 5,7 10,12"

# Status button: on-line (green) and off-line (grey), normal, hover, pressed.
dot() { c -size 16x16 xc:none -fill "$2" -draw "circle 8,8 8,2" "$1"; }
dot icon_01.png "#2f9e44"; dot icon_01_1.png "#40c057"; dot icon_01_2.png "#2b8a3e"
dot icon_09_1.png "#8d8d8d"; dot icon_09_2.png "#adb5bd"; dot icon_09_3.png "#6a6a6a"
dot member_online.png "#2f9e44"; dot member_offline.png "#c0c0c0"

# Arrows for the link buttons (normal grey, hot orange).
arrow() { c -size 10x10 xc:none -fill "$2" -draw "polygon $3" "$1"; }
arrow arrow_down.png "#6a6a6a" "1,3 9,3 5,8"; arrow arrow_down_hot.png "#ff9f00" "1,3 9,3 5,8"
arrow arrow_up.png "#6a6a6a" "1,7 9,7 5,2"; arrow arrow_up_hot.png "#ff9f00" "1,7 9,7 5,2"
arrow link.png "#6a6a6a" "2,2 8,5 2,8"; arrow link_hot.png "#ff9f00" "2,2 8,5 2,8"

# Product logo and the lock pictures.
c -size 99x99 xc:none -fill "#1c7ed6" -draw "roundrectangle 4,4 94,94 18,18" -fill white \
  -draw "circle 49,49 49,22" -fill "#1c7ed6" -draw "circle 49,49 49,34" dorvanel.png
c -size 94x93 xc:none -fill "#495057" -draw "roundrectangle 22,40 72,88 6,6" -fill none -stroke "#495057" \
  -strokewidth 6 -draw "arc 30,12 64,60 180,360" -stroke none -fill white -draw "circle 47,62 47,56" lock_icon.png
c -size 198x70 xc:white -fill none -stroke "#c8c8c8" -draw "rectangle 0,0 197,69" -draw "line 0,35 197,35" lock.png
c -size 198x35 xc:white -fill none -stroke "#c8c8c8" -draw "roundrectangle 0,0 197,34 6,6" unlock.png
ring() { c -size 24x24 xc:none -fill "$2" -draw "circle 12,12 12,2" -fill white -draw "polygon 9,7 17,12 9,17" "$1"; }
ring iocn_big_12_02.png "#1c7ed6"; ring iocn_big_12.png "#339af0"; ring iocn_big_12_01.png "#1864ab"
c -size 42x42 xc:none -fill "#f59f00" -draw "polygon 21,2 40,39 2,39" -fill white -draw "rectangle 19,13 23,28" \
  -draw "rectangle 19,31 23,35" dorvanel_warning.png
# A two-colour 9x9 block pattern standing in for the phone code.
c -size 9x9 xc:white -fill black -draw "point 0,0 point 1,0 point 2,0 point 0,1 point 0,2 point 1,2 point 2,2 \
  point 2,1 point 6,0 point 7,0 point 8,0 point 8,1 point 6,2 point 7,2 point 8,2 point 6,1 point 0,6 point 1,6 \
  point 2,6 point 0,7 point 0,8 point 1,8 point 2,8 point 2,7 point 4,4 point 5,5 point 4,6 point 6,4 point 7,7 \
  point 8,5 point 5,8" -filter point -resize 90x90 code.png
