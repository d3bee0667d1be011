"""python-can interface for the RAVIK USB CAN interface (interface name "ravik")."""

from .bus import RavikBus, RavikMessage

__all__ = ["RavikBus", "RavikMessage"]
__version__ = "1.0.0"
