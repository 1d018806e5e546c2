# Leaflet, the map library the web map's page runs on, as Debian's libjs-leaflet installs it:
# LEAFLET_SCRIPT_DIR (leaflet.js, leaflet.css, images/) and LEAFLET_LICENSE.
find_path(LEAFLET_SCRIPT_DIR NAMES leaflet.min.js leaflet.css PATHS /usr/share/javascript/leaflet
          PATH_SUFFIXES javascript/leaflet)
find_file(LEAFLET_LICENSE NAMES copyright PATHS /usr/share/doc/libjs-leaflet NO_CACHE)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Leaflet
  REQUIRED_VARS LEAFLET_SCRIPT_DIR LEAFLET_LICENSE
  REASON_FAILURE_MESSAGE "Leaflet comes from Debian's package libjs-leaflet: apt-get install libjs-leaflet")
