"""Reading HLS playlists (m3u8 text) for the fake receivers."""


def playlist_entries(text):
    """(duration of the entry or None, URI) for each URI line of an m3u8 text."""
    entries, pending = [], None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#EXTINF:"):
            pending = float(line[len("#EXTINF:"):].split(",")[0])
        elif line and not line.startswith("#"):
            entries.append((pending, line))
            pending = None
    return entries
