#!/bin/sh
# full_volume.sh mount|unmount DIR: a small volume at DIR on which no file can be
# created (a tmpfs whose inodes are all in use), holding the directory "app". Needs
# root; where it cannot mount, it makes nothing and the test that uses it is skipped.
set -u
dir=$2
case $1 in
  mount)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then umount "$dir"; fi
    mount -t tmpfs -o size=1m,nr_inodes=8 tmpfs "$dir" 2>/dev/null || { echo "cannot mount a tmpfs: no full volume"; exit 0; }
    mkdir "$dir/app" && echo data > "$dir/app/data.txt"
    i=0
    while touch "$dir/filler$i" 2>/dev/null; do i=$((i + 1)); done  # until no inode is left
    echo "a full volume at $dir"
    ;;
  unmount)
    if mountpoint -q "$dir"; then umount "$dir"; fi
    rm -rf "$dir"
    ;;
esac
exit 0
