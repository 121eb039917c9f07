# Where every icon of the workstation comes from: the resource name the code uses (under
# ":/Tarvex/data/icon/") = "theme:" and a context/name path for a pictogram of the Adwaita icon theme
# (Debian package adwaita-icon-theme, CC-BY-SA 3.0 or LGPL 3), recoloured for the dark style,
# or "draw:<what>" for a picture drawn by tarvex_make_art where the theme has none that fits.
# No two entries may give the same picture (the main window's test compares their pixels).
set(TARVEX_ICON_SOURCES
  # main window: files, panel, views
  "icon.png=theme:actions/document-open-symbolic"
  "stack.png=draw:slice-stack"
  "Exit.png=theme:actions/application-exit-symbolic"
  "information.png=theme:actions/sidebar-show-symbolic"
  "r.png=draw:red-view"
  "g.png=draw:green-view"
  "b.png=draw:blue-view"
  # main window: annotation modes
  "mouse.png=draw:pointer"
  "point.png=theme:actions/mark-location-symbolic"
  "line.png=draw:line"
  "cursor.png=draw:plane"
  "roi.png=theme:actions/edit-select-all-symbolic"
  "contour.png=draw:polyline"
  "sphere.png=draw:sphere"
  "mark.png=draw:mark-cells"
  "unmark.png=theme:actions/edit-clear-symbolic"
  "fiducial.png=theme:actions/find-location-symbolic"
  "mirror.png=theme:actions/view-mirror-symbolic"
  # main window: segmentation and filtering
  "thresholding.png=draw:threshold"
  "connectedRegion.png=draw:region"
  "editTool.png=theme:actions/document-edit-symbolic"
  "hole.png=draw:morphology"
  "Op.png=draw:mask-operation"
  "LevelSet.png=draw:levelset"
  "ico.png=draw:brain"
  "smoothing.png=draw:smoothing"
  "P.png=theme:status/media-playlist-shuffle-symbolic"
  "F.png=theme:actions/object-flip-horizontal-symbolic"
  "reorient.png=theme:actions/object-rotate-right-symbolic"
  "dice.png=draw:dice"
  # style sheet: check boxes, tool-bar handle, combo-box arrow
  "open.png=draw:check-on"
  "closed.png=draw:check-off"
  "open_disabled.png=draw:check-on-disabled"
  "closed_disabled.png=draw:check-off-disabled"
  "handle.png=draw:handle"
  "click_left.png=theme:actions/go-down-symbolic"
  # 3-D view panel and slice viewers (r, g, b above show the planes there too)
  "frustum.png=draw:frustum"
  "parallel.png=draw:parallel"
  "V.png=draw:volume-on"
  "Voff.png=draw:volume-off"
  "capture.png=theme:devices/camera-photo-symbolic"
  "setting.png=theme:emblems/emblem-system-symbolic"
  "frame.png=draw:frame"
  "A_on.png=draw:annotation-on"
  "A_off.png=draw:annotation-off"
  # 2-D view
  "cross.png=theme:ui/window-close-symbolic"
  "up3d.png=theme:actions/send-to-symbolic"
  "video.png=theme:devices/camera-video-symbolic"
  "videoOFF.png=theme:status/camera-disabled-symbolic"
)
