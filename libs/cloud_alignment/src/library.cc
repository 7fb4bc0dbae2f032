// The shared library is made entirely of cloud_alignment_core; this unit only
// gives the target a source of its own.
