#!/usr/bin/python3
"""scripts/check-deps.sh on small source trees made here: a clean tree passes, and a tree with
one forbidden include fails with that include's own reason and no other.

Usage: CheckDepsTest.py <source root>   (the clone whose scripts/check-deps.sh is tested)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-deps.sh")

# A clean tree: one file of most folders, each including what its folder may, in every form
# the script reads (quotes, angle brackets, relative paths, Designer forms), and the five
# includes the script lists as exceptions.
CLEAN = {
    "tarvex/TarvexExport.h": "",
    "tarvex/log/Log.h": '#include "TarvexExport.h"\n#include <QString>\n',
    "tarvex/scene/math/KdTree.h": "#include <Eigen/Core>\n",
    "tarvex/scene/model/SceneObject.h": '#include "TarvexExport.h"\n#include <QObject>\n#include "log/Log.h"\n',
    "tarvex/scene/transforms/RigidTransformObject.h": '#include "scene/model/SceneObject.h"\n',
    "tarvex/scene/pointsets/PointSetObject.h": '#include "scene/transforms/RigidTransformObject.h"\n',
    "tarvex/scene/Scene.h": '#include "scene/model/SceneObject.h"\n#include "scene/loaders/Loader.h"\n'
                            '#include "transforms/RigidTransformObject.h"\n',
    "tarvex/scene/images/VolumeObject.h": '#include "scene/model/SceneObject.h"\n',
    "tarvex/scene/annotations/Plane.cpp": '#include "scene/images/VolumeObject.h"\n',
    "tarvex/scene/io/Reader.h": '#include "../model/SceneObject.h"\n#include <QtCore/QString>\n',
    "tarvex/scene/io/Reader.cpp": '#include "Reader.h"\n#  include <scene/math/KdTree.h>\n',
    "tarvex/scene/loaders/Loader.h": '#include "scene/io/Reader.h"\n#include <QThread>\n',
    "tarvex/scene/ui/LastDirectory.h": '#include "scene/Scene.h"\n#include <QFileDialog>\n',
    "tarvex/robotics/kinematics/RigidMotion.h": "#include <Eigen/Geometry>\n",
    "tarvex/robotics/robot/Robot.h": '#include "robotics/kinematics/RigidMotion.h"\n#include "scene/Scene.h"\n',
    "tarvex/views/GLContextWnd.h": '#include <QOpenGLWidget>\n#include <GL/glew.h>\n#include "scene/Scene.h"\n'
                                   '#include "robotics/robot/Robot.h"\n',
    "tarvex/views/drawing/DrawingSupport.h": '#include "views/GLContextWnd.h"\n',
    "tarvex/views/image2d/Composite2DView.cpp": '#include "scene/ui/LastDirectory.h"\n#include "views/GLContextWnd.h"\n',
    "tarvex/tools/segmentation/Tool.ui": "<ui><customwidgets><customwidget><header>views/GLContextWnd.h</header>"
                                         "</customwidget></customwidgets></ui>\n",
    "tarvex/shell/MsgLogger.h": '#include "log/Log.h"\n#include <QWidget>\n',
    "tarvex/shell/mainwindow/TarvexGUI.h": '#include "scene/ui/LastDirectory.h"\n#include <QMainWindow>\n',
    "plugins/pelorin/cpd/Rigid.h": "#include <Eigen/Core>\n",
    "tarvex/scene/math/UsableCores.h": "#include <sched.h>\n",
    "plugins/pelorin/cpd/Nonrigid.cpp": '#include "cpd/Rigid.h"\n#include "scene/math/UsableCores.h"\n',
    "plugins/pelorin/PelorinModule.cpp": '#include "cpd/Rigid.h"\n#include "shell/mainwindow/TarvexGUI.h"\n#include <QWidget>\n',
    "launcher/main.cpp": '#include "shell/mainwindow/TarvexGUI.h"\n#include <QApplication>\n',
    "fuzz/Harness.cpp": '#include "scene/io/Reader.h"\n#include <QCoreApplication>\n',
    "tarvex/shell/datamanager/LabelFileReader.h": '#include "scene/Scene.h"\n',
    "tarvex/shell/datamanager/MatrixFile.h": '#include <QString>\n',
    "fuzz/ReaderHarness.cpp": '#include "shell/datamanager/LabelFileReader.h"\n'
                              '#include "shell/datamanager/MatrixFile.h"\n',
}

# (name, file, contents, the reason it must fail for)
VIOLATIONS = [
    ("angle brackets", "tarvex/scene/io/Bad.cpp", "#include <views/GLContextWnd.h>\n", "io may not depend on views"),
    ("relative path", "tarvex/scene/io/Bad.cpp", '#include "../../views/GLContextWnd.h"\n',
     "io may not depend on views"),
    ("main window below the views", "tarvex/scene/io/Bad.cpp", "#include <QMainWindow>\n",
     "Qt Widgets is not allowed in io"),
    ("menu below the views", "tarvex/robotics/robot/Bad.cpp", "#include <QMenu>\n",
     "Qt Widgets is not allowed in robotics"),
    ("widgets module header", "tarvex/scene/model/Bad.h", "#include <QtWidgets>\n", "Qt Widgets is not allowed in base"),
    ("Qt OpenGL functions", "tarvex/scene/loaders/Bad.cpp", "#include <QOpenGLFunctions_4_5_Core>\n",
     "OpenGL is not allowed in loaders"),
    ("GL header", "tarvex/scene/images/Bad.cpp", "#include <GL/glew.h>\n", "OpenGL is not allowed in images"),
    ("Qt in the kinematics", "tarvex/robotics/kinematics/Bad.h", "#include <QString>\n",
     "Qt Core is not allowed in kinematics"),
    ("kinematics on the scene", "tarvex/robotics/kinematics/Bad.h", '#include "scene/Scene.h"\n',
     "kinematics may not depend on scene"),
    ("item folder on the Scene", "tarvex/scene/images/Bad.cpp", '#include "../Scene.h"\n',
     "images may not depend on scene"),
    ("io on the loaders", "tarvex/scene/io/Bad.cpp", '#include "scene/loaders/Loader.h"\n',
     "io may not depend on loaders"),
    ("transform nodes on point sets", "tarvex/scene/transforms/Bad.h", '#include "scene/pointsets/PointSetObject.h"\n',
     "transforms may not depend on pointsets"),
    ("log on the scene", "tarvex/log/Bad.h", '#include "scene/model/SceneObject.h"\n',
     "log may not depend on base"),
    ("log on the log window", "tarvex/log/Bad.h", '#include "shell/MsgLogger.h"\n',
     "log may not depend on shell"),
    ("views on the dialogs", "tarvex/views/Bad.cpp", '#include "scene/ui/LastDirectory.h"\n',
     "views may not depend on ui"),
    ("dialog form on the views", "tarvex/scene/ui/Bad.ui",
     "<ui><customwidgets><customwidget><header>views/GLContextWnd.h</header></customwidget></customwidgets></ui>\n",
     "ui may not depend on views"),
    ("plug-in on drawing code", "plugins/pelorin/Bad.cpp", '#include "views/drawing/DrawingSupport.h"\n',
     "a plug-in may use the library's public headers only (drawing is not one of them)"),
    ("plug-in on a library source", "plugins/pelorin/Bad.cpp", '#include "scene/io/Reader.cpp"\n',
     "a plug-in may use the library's public headers only"),
    ("plug-in library on Tarvex", "plugins/pelorin/cpd/Bad.h", '#include "scene/model/SceneObject.h"\n',
     "pelorin/cpd may not depend on base"),
    ("plug-in library on the core count outside its exception", "plugins/pelorin/cpd/Affine.cpp",
     '#include "scene/math/UsableCores.h"\n', "pelorin/cpd may not depend on math"),
    ("new plug-in on another's code", "plugins/newplugin/Module.cpp", '#include "cpd/Rigid.h"\n',
     "plugins/newplugin may not depend on pelorin/cpd"),
    ("launcher on a plug-in", "launcher/Bad.cpp", '#include "../plugins/pelorin/cpd/Rigid.h"\n',
     "launcher may not depend on pelorin/cpd"),
    ("fuzz harness on the views", "fuzz/Bad.cpp", '#include "views/GLContextWnd.h"\n', "fuzz may not depend on views"),
    ("fuzz harness on widgets", "fuzz/Bad.cpp", "#include <QWidget>\n", "Qt Widgets is not allowed in fuzz"),
    ("folder not in the table", "tarvex/newfolder/Thing.h", '#include "TarvexExport.h"\n', "folder not in the table"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def check(files):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        run = subprocess.run(["bash", SCRIPT, root], capture_output=True, text=True)
        problems = [line for line in run.stderr.splitlines()
                    if line.startswith("check-deps: ") and "includes against the folder order" not in line]
        return run.returncode, problems, run.stdout + run.stderr


class CheckDeps(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, problems, output = check(CLEAN)
        self.assertEqual(code, 0, output)
        self.assertEqual(problems, [], output)
        self.assertIn("includes follow the folder order", output)

    def test_each_violation_fails_for_its_own_reason(self):
        for name, path, text, reason in VIOLATIONS:
            with self.subTest(name):
                code, problems, output = check({**CLEAN, path: text})
                self.assertEqual(code, 1, output)
                self.assertEqual(len(problems), 1, output)
                self.assertIn(reason, problems[0], output)
                self.assertIn(path, problems[0], output)

    def test_an_exception_no_longer_needed_is_reported(self):
        files = dict(CLEAN)
        files["tarvex/views/image2d/Composite2DView.cpp"] = '#include "views/GLContextWnd.h"\n'
        code, problems, output = check(files)
        self.assertEqual(code, 1, output)
        self.assertEqual(len(problems), 1, output)
        self.assertIn("listed exception no longer found", problems[0])
        self.assertIn("tarvex/views/image2d/Composite2DView.cpp", problems[0])


if __name__ == "__main__":
    unittest.main()
