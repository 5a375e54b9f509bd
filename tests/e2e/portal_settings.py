"""org.freedesktop.portal.Settings (version 2) for portal_standin.py: read-only settings with
Read, ReadOne and ReadAll, and the SettingChanged signal.

Commands: "set <namespace> <key> <unsigned>" changes a setting and announces it;
"drop <namespace> <key>" forgets one (reads of it then fail as the portal's do).
"""

import dbus
import dbus.service

INTERFACE = "org.freedesktop.portal.Settings"
NOT_FOUND = "org.freedesktop.portal.Error.NotFound"


class NotFound(dbus.DBusException):
    _dbus_error_name = NOT_FOUND


class Interface(dbus.service.Object):
    # No preference, as a desktop says before the user picks one.
    settings = {("org.freedesktop.appearance", "color-scheme"): 0}

    def _value(self, name_space, key):
        if (name_space, key) not in self.settings:
            raise NotFound(f"Requested setting {key} in {name_space} not found")
        return dbus.UInt32(self.settings[(name_space, key)])

    @dbus.service.method(INTERFACE, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        found = {}
        for (name_space, key), value in self.settings.items():
            if not namespaces or name_space in namespaces or any(
                    n.endswith("*") and name_space.startswith(n[:-1]) for n in namespaces):
                found.setdefault(name_space, dbus.Dictionary({}, signature="sv"))[key] = \
                    dbus.UInt32(value)
        return dbus.Dictionary(found, signature="sa{sv}")

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def Read(self, name_space, key):
        # The older method answers the value inside one variant more.
        return dbus.UInt32(self._value(name_space, key), variant_level=2)

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, name_space, key):
        return self._value(name_space, key)

    @dbus.service.signal(INTERFACE, signature="ssv")
    def SettingChanged(self, name_space, key, value):
        pass


def command(portal, words):
    if len(words) == 4 and words[0] == "set":
        portal.settings = dict(portal.settings)
        portal.settings[(words[1], words[2])] = int(words[3])
        portal.SettingChanged(words[1], words[2], dbus.UInt32(int(words[3])))
    elif len(words) == 3 and words[0] == "drop":
        portal.settings = {k: v for k, v in portal.settings.items() if k != (words[1], words[2])}
    else:
        raise ValueError(f"unknown command {' '.join(words)}")
