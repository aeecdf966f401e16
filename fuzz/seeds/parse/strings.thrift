const string A = 'it\'s "q" \\ \n\t\r \u00e9 \ud83d\ude00'
const string B = "a\"b\'c"
