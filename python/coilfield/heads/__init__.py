"""Head models made from something else: concentric spheres, boxes for tests,
nested closed surfaces, and the template head of the example."""
