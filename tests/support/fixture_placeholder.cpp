// Test fixture: filled in by the fixture unit.
