// The shared library is the whole of surface_fit_core; this unit only anchors it.
