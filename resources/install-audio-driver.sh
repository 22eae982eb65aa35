#!/bin/sh
# Installs the Mirvane Audio Driver for the current user: a null sink of the sound server
# (PulseAudio, or PipeWire's PulseAudio server) whose monitor source gives back whatever is played
# to it. Loads the sink now and makes the sound server load it at every start. Needs no root and
# changes nothing when run again.
set -eu

SINK_NAME=us.tessaly.mirvane.audiodriver_v2_0
DESCRIPTION="Mirvane Audio Driver"
MODULE_ARGS="sink_name=$SINK_NAME rate=48000 channels=2 sink_properties='device.description=\"$DESCRIPTION\" mirvane.uid=$SINK_NAME'"
CONFIG_HOME=${XDG_CONFIG_HOME:-$HOME/.config}

say() { printf '[Audio Driver] %s\n' "$*"; }

if ! command -v pactl >/dev/null 2>&1; then
    say "pactl is missing: install the PulseAudio utilities (pulseaudio-utils) and try again." >&2
    exit 1
fi
if ! server_info=$(pactl info 2>/dev/null); then
    say "The sound server cannot be reached." >&2
    exit 1
fi

# 1. Now: load the sink unless the server already has it.
if pactl list short sinks | awk '{ print $2 }' | grep -qx "$SINK_NAME"; then
    say "The loopback device is present."
else
    pactl load-module module-null-sink "sink_name=$SINK_NAME" rate=48000 channels=2 \
        "sink_properties='device.description=\"$DESCRIPTION\" mirvane.uid=$SINK_NAME'" >/dev/null
    say "Loaded the loopback device."
fi

# 2. At every start of the sound server.
case $server_info in
*PipeWire*)
    folder=$CONFIG_HOME/pipewire/pipewire-pulse.conf.d
    file=$folder/mirvane-audio-driver.conf
    if [ ! -f "$file" ]; then
        mkdir -p "$folder"
        escaped=$(printf '%s' "module-null-sink $MODULE_ARGS" | sed 's/\\/\\\\/g; s/"/\\"/g')
        tmp=$file.tmp.$$
        printf '# Mirvane Audio Driver: the loopback device.\npulse.cmd = [\n    { cmd = "load-module" args = "%s" flags = [ "nofail" ] }\n]\n' \
            "$escaped" >"$tmp"
        mv "$tmp" "$file"
        say "Added $file."
    fi
    ;;
*)
    folder=$CONFIG_HOME/pulse
    file=$folder/default.pa
    if [ ! -f "$file" ] || ! grep -q "sink_name=$SINK_NAME" "$file"; then
        mkdir -p "$folder"
        tmp=$file.tmp.$$
        if [ -f "$file" ]; then
            cat "$file" >"$tmp"
        else
            printf '.include /etc/pulse/default.pa\n' >"$tmp"
        fi
        printf '\n### Mirvane Audio Driver: the loopback device.\n.nofail\nload-module module-null-sink %s\n.fail\n' \
            "$MODULE_ARGS" >>"$tmp"
        mv "$tmp" "$file"
        say "Added the loopback device to $file."
    fi
    ;;
esac
exit 0
