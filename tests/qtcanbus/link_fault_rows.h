// Interfaces on which the link never comes up, and the reason the plugin gives:
// the rows shared by the plugin's own tests and canbusutil's.
#pragma once

#include <QtTest/QTest>

inline void Add_link_fault_rows()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("silent interface") << "silent"
                                      << "No answer from ravik0 within 6 s";
    QTest::newRow("wrong firmware") << "version=0104"
                                    << "wrong firmware";
}
