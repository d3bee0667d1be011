// The loader window's texts, UTF-8, in one place for every front end.
#pragma once

#include <cstdint>

namespace ravik::loader {

namespace Texts {

inline constexpr const char* Window_caption = "RAVIK Loader v1.0";

inline constexpr const char* Load_caption = "Загрузить";
inline constexpr const char* About_caption = "About-Help";
inline constexpr const char* Jump_caption = "Вставлять GOTO  0x7F40";
inline constexpr const char* Device_placeholder = "Подключите устройство";

// File dialog filter: pairs of description|pattern, Intel HEX first.
inline constexpr const char* Open_filter = "Intel hex|*.hex|All files|*.*";

inline constexpr const char* No_driver = "Не могу подключиться к драйверу";
inline constexpr const char* Bad_hex_file = "Ошибка считывания hex-файла";
inline constexpr const char* Select_device = "Выберите устройство";
inline constexpr const char* No_answer = "Устройство не отвечает";
inline constexpr const char* Completed = "Успешно завершено";

// The About text, joined with CR LF. Lines 2-6 end with a space, line 8 begins with one; lines 7 and 9 are empty.
inline constexpr const char* About_lines[] = {
    "Программа для прошивки RAVIK.",
    "Порядок работы: ",
    "1) Подключите Ravik, если не установлен драйвер - установите. ",
    "2) Запустите программу. ",
    "3) Выберите нужное устройство (если подключено более одного). ",
    "4) Нажмите [Загрузить], выберите желаемый .hex, ждите завершения. ",
    "",
    " Программа автоматически заменяет инструкцию по адресу 0x0000 на переход в загрузчик. "
    "Если вы не хотите этого, то снимите 'галочку' [Вставлять GOTO...], но при этом вы рискуете "
    "ввести свой Ravik в 'позу', из которой его выведет только программатор.",
    "",
    "ВЫ ВСЕ ДЕЛАЕТЕ НА СВОЙ СТРАХ И РИСК, АВТОР НЕ ОТВЕЧАЕТ ЗА ЛЮБОЙ УЩЕРБ, ВОЗНИКШИЙ ПРИ "
    "ИСПОЛЬЗОВАНИИ ЭТОЙ ПРОГРАММЫ!",
};

} // namespace Texts

} // namespace ravik::loader
