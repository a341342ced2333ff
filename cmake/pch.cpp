// Compiles the shared precompiled header once; nothing else lives here.
