// Holds the precompiled headers of cmake/precompiledheaders.cmake; nothing of it is linked.
