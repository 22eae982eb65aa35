// The real renderer of the end-to-end tests (gmediarender in a pair of network namespaces), built
// into this folder's tests from the renderer tests' peer.
#include "../renderers/GMediaRenderPeer.cpp"
