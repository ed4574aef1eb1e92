"""Oracles, scenes and tables that the tests share."""
