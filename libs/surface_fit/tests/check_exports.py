#!/usr/bin/python3
"""Checks that libsurface_fit exports its public interface and nothing else."""
import subprocess
import sys

lib = sys.argv[1]
out = subprocess.run(["nm", "-D", "--defined-only", "-C", lib], check=True, capture_output=True, text=True).stdout
names = []
for line in out.splitlines():
    parts = line.split(None, 2)
    if len(parts) == 3:
        name = parts[2]
        # Demangled function templates carry their return type first.
        for ret in ("int ", "float ", "double ", "char* ", "void "):
            if name.startswith(ret + "surface_fit::"):
                name = name[len(ret):]
        names.append(name)

allowed_prefixes = ("surface_fit::", "typeinfo for surface_fit::", "typeinfo name for surface_fit::",
                    "vtable for surface_fit::")
bad = [n for n in names if not n.startswith(allowed_prefixes)]
required = [
    "surface_fit::run(", "surface_fit::set_pointer_to_abort_flag(bool*)", "surface_fit::aborted()",
    "surface_fit::check_abort_flag()", "surface_fit::Depth", "surface_fit::params", "surface_fit::PointWeight",
    "surface_fit::ShowUsage(char*)", "surface_fit::BoundaryNames", "surface_fit::Weight(double, double, double)",
    "surface_fit::cmdLineInitialize<int>()", "vtable for surface_fit::cmdLineParameter<float>",
    "surface_fit::HyperCube::MarchingSquares::edges",
]
missing = [r for r in required if not any(n.startswith(r) for n in names)]
internal = [n for n in names if any(k in n for k in ("FEMTree::", "FEMTree(", "RegularTreeNode", "SparseNodeData", "messageWriter",
                                                    "InternalError", "RunFailure", "CoredMeshData", "InputPointStream"))]
if bad or missing or internal:
    print("unexpected exports:", *bad, sep="\n  ")
    print("missing exports:", *missing, sep="\n  ")
    print("internal names exported:", *internal, sep="\n  ")
    sys.exit(1)
print(f"{len(names)} exported symbols, all public")
