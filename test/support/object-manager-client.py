#!/usr/bin/python3
# GLib's object-manager client watching a service's objects: prints what GetManagedObjects gave,
# then "ready", then every object, interface and property change it is told of, until the object
# named by the last argument is removed.
#   object-manager-client.py ADDRESS NAME MANAGER-PATH LAST-PATH
import sys

from gi.repository import Gio, GLib

address, name, manager_path, last_path = sys.argv[1:5]


def values(proxy):
    return {k: proxy.get_cached_property(k).unpack() for k in sorted(proxy.get_cached_property_names())}


def dump(obj):
    for proxy in sorted(obj.get_interfaces(), key=lambda p: p.get_interface_name()):
        print(" ", proxy.get_interface_name(), values(proxy))


def on_object_added(manager, obj):
    print("object-added", obj.get_object_path())
    dump(obj)


def on_object_removed(manager, obj):
    print("object-removed", obj.get_object_path())
    if obj.get_object_path() == last_path:
        loop.quit()


def on_interface_added(manager, obj, proxy):
    print("interface-added", obj.get_object_path(), proxy.get_interface_name(), values(proxy))


def on_interface_removed(manager, obj, proxy):
    print("interface-removed", obj.get_object_path(), proxy.get_interface_name())


def on_properties_changed(manager, obj, proxy, changed, invalidated):
    print("properties-changed", obj.get_object_path(), proxy.get_interface_name(), changed.unpack(),
          sorted(invalidated))


def give_up():
    print("timed out")
    sys.exit(1)


connection = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
manager = Gio.DBusObjectManagerClient.new_sync(connection, Gio.DBusObjectManagerClientFlags.NONE, name,
                                               manager_path, None, None, None)
for obj in sorted(manager.get_objects(), key=lambda o: o.get_object_path()):
    print("object", obj.get_object_path())
    dump(obj)
manager.connect("object-added", on_object_added)
manager.connect("object-removed", on_object_removed)
manager.connect("interface-added", on_interface_added)
manager.connect("interface-removed", on_interface_removed)
manager.connect("interface-proxy-properties-changed", on_properties_changed)

loop = GLib.MainLoop()
GLib.timeout_add_seconds(60, give_up)
print("ready", flush=True)
loop.run()
sys.stdout.flush()
