// Anchors libvexmora-core until the service manager's modules join it.
