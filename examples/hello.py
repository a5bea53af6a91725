"""The smallest corvane program: import the package and look around."""
import corvane

print("corvane", corvane.__version__)
print("submodules:", ", ".join(m for m in corvane.__all__ if m not in ("__version__", "sum_as_string")))
print("2 + 40 =", corvane.sum_as_string(2, 40))
